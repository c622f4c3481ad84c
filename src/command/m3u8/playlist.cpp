/*
 * Turns playlist text into a list of addresses, one line at a time, and offers a cut for previews
 * that never splits a character. The first line that cannot be used fails the whole parse, so a
 * caller gets either the full list or an error.
 */
#include "command/m3u8/playlist.hpp"

#include <boost/url.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvany::m3u8 {
namespace {

// substr shortens the count to what is there, so a line shorter than the prefix just compares
// unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<std::vector<std::string>> parse_m3u8_segment_urls(std::string_view text, std::string_view base_text) {
    // Parsed before the lines are read, so a bad base fails even a playlist of absolute addresses.
    auto base = boost::urls::parse_uri(base_text);
    if (!base) return fail(fmt::format("解析基础URL失败: {}", base.error().message()));
    std::vector<std::string> out;
    std::size_t number = 0;
    std::size_t at = 0;
    // After the last line at becomes size + 1, which ends the loop. Text ending in a line feed
    // gives one more, empty line, which is skipped.
    while (at <= text.size()) {
        auto nl = text.find('\n', at);
        std::string_view raw = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
        at = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
        // Counted before lines are skipped, so the number in an error agrees with the playlist's
        // own lines.
        ++number;
        auto line = text::trim_space(raw);
        if (line.empty() || line.front() == '#') continue;
        if (starts_with(line, "http://") || starts_with(line, "https://")) {
            out.emplace_back(line);
            continue;
        }
        auto ref = boost::urls::parse_uri_reference(line);
        if (!ref) return fail(fmt::format("解析URL失败 (行 {}): {}", number, ref.error().message()));
        boost::urls::url resolved;
        if (auto r = boost::urls::resolve(*base, *ref, resolved); !r)
            return fail(fmt::format("解析URL失败 (行 {}): {}", number, r.error().message()));
        resolved.normalize();
        if (resolved.scheme() != "http" && resolved.scheme() != "https")
            return fail(fmt::format("解析URL失败 (行 {}): unsupported scheme `{}`, only http and https are fetched",
                                    number, std::string(resolved.scheme())));
        out.emplace_back(resolved.buffer());
    }
    return out;
}

std::string_view utf8_preview(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return text;
    // With three-byte characters and a limit of 200, byte 200 is the last byte of the character
    // starting at 198, so end steps back to 198 and 66 whole characters remain. text[end] is in
    // range because the text is longer than the limit.
    std::size_t end = max_bytes;
    // Step back over continuation bytes to the start of the character that crosses the limit.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace tolvany::m3u8
