#pragma once
// Download of a segmented (M3U8) stream into one file: the bytes of every segment, in playlist
// order and unchanged.
#include <string>

#include "core/call.hpp"
#include "core/result.hpp"

namespace tolvany {

Reply cmd_download_m3u8_to_mp3(const Call& call);
Reply cmd_test_m3u8_download(const Call& call);

namespace m3u8 {

// Fetches the playlist and then its segments one after another, writing progress lines to standard
// output. Segments are appended to a new file in the output's folder as they arrive; it replaces
// `output_path` only once every segment has arrived, so a failure leaves no output file (and an
// existing one untouched). Answers `output_path`.
Result<std::string> download_m3u8_to_mp3(const std::string& m3u8_url, const std::string& output_path);

}  // namespace m3u8
}  // namespace tolvany
