#pragma once
// MP3 decoding to signed 16-bit samples (libmpg123).
#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::audio {

struct Pcm16 {
    std::vector<std::int16_t> samples;  // interleaved, `channels` per frame
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
};

// Decodes the whole file. The rate and channel count are those of the first format the decoder
// reports; later changes are not followed. Decoding stops at the first decoder error (what was
// decoded until then is kept). Errors: "无法打开 MP3 文件 '{path}': {system error text}", and
// "MP3 解码失败或文件为空" when nothing was decoded.
Result<Pcm16> decode_mp3_file(const std::string& path);

}  // namespace tolvany::audio
