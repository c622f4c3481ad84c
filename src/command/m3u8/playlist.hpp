#pragma once
// Reading an HLS media playlist: the segment addresses in playlist order.
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvany::m3u8 {

// Segment addresses of `text`, resolved against the playlist's address `base` (RFC 3986, in normal
// form). Lines are split at line feeds and counted from 1; white space around a line is ignored; blank
// lines and lines beginning with "#" are skipped; "http://" and "https://" lines are taken as they
// stand. Only http and https addresses are accepted: any other scheme fails its line.
// Errors: "解析基础URL失败: {}", "解析URL失败 (行 {}): {}".
Result<std::vector<std::string>> parse_m3u8_segment_urls(std::string_view text, std::string_view base);

// The longest run of whole UTF-8 characters within the first `max_bytes` bytes of valid UTF-8 text.
std::string_view utf8_preview(std::string_view text, std::size_t max_bytes);

}  // namespace tolvany::m3u8
