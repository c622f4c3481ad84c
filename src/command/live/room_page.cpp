/*
 * Turns a live-room address into the room's data by fetching the page and cutting pieces out of
 * its text with regular expressions, without parsing it as HTML or JSON. get_live_html reads the
 * settings, has fetch_page do the request, picks the ttwid cookie and passes the body to
 * parse_room_page. That function first decides from the status number whether the live has ended,
 * since this selects the pattern to use, and repair then makes the captured piece readable JSON
 * text. Every failure on the way comes out as kFailed.
 */
#include "command/live/room_page.hpp"

#include <cstdio>

#include <fmt/format.h>
#include <re2/re2.h>

#include "command/live/room_fetch.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"

namespace tolvany::live {
namespace {

constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36";

// The patterns match the page's string-escaped JSON: \\" is a backslash and a quote.
const RE2& room_pattern() {
    // The lazy group starts at the room object's own "{" and stops before the comma ahead of
    // toolbar_data, so the object's closing brace is not captured; repair puts it back. In RE2 "."
    // does not match a line feed by default, so the whole stretch must lie on one line.
    static const RE2 re(R"(roomInfo\\":\{\\"room\\":(.*?),\\"toolbar_data)");
    return re;
}
const RE2& anchor_pattern() {
    // Cut short in the same way as the room object: the capture ends before open_id_str and lacks
    // its "}".
    static const RE2 re(R"(anchor\\":(.*?),\\"open_id_str)");
    return re;
}
const RE2& unique_pattern() {
    // Wants a "}" right after the closing quote, so the id has to be the last member of its
    // object.
    static const RE2 re(R"(user_unique_id\\":\\"(.*?)\\"})");
    return re;
}
// The room's status: the first status member of the room object, else the page's first one.
const RE2& room_status_pattern() {
    static const RE2 re(R"(roomInfo\\":\{\\"room\\":\{.*?\\"status\\":(\d+))");
    return re;
}
const RE2& any_status_pattern() {
    static const RE2 re(R"(\\"status\\":(\d+))");
    return re;
}

// Undoes one level of quote escaping and closes the object: {\"id\":1 becomes {"id":1}. Only a
// backslash directly before a quote is dropped; other characters are copied as they are, including
// a backslash at the very end, where the length test prevents reading past the view.
std::string repair(std::string_view captured) {
    std::string out;
    out.reserve(captured.size() + 1);
    for (std::size_t i = 0; i < captured.size(); ++i) {
        if (captured[i] == '\\' && i + 1 < captured.size() && captured[i + 1] == '"') {
            out += '"';
            ++i;
        } else {
            out += captured[i];
        }
    }
    // "}" is appended before the pairs are replaced; appending after gives the same text.
    out += '}';
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> room_request_headers(std::string_view cookie, std::string_view referer) {
    std::vector<std::pair<std::string, std::string>> h = {
        {"accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7"},
        {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"cache-control", "max-age=0"},
        {"cookie", std::string(cookie)},
        {"priority", "u=0, i"},
        {"referer", std::string(referer)},
        {"sec-ch-ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("macOS")"},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "same-origin"},
        {"sec-fetch-user", "?1"},
        {"upgrade-insecure-requests", "1"},
        {"user-agent", std::string(kUserAgent)},
    };
    // libcurl would drop a header without a value anyway; leave empty settings out explicitly.
    std::erase_if(h, [](const auto& p) { return p.second.empty(); });
    return h;
}

Result<LiveInfo> parse_room_page(std::string_view page, std::string ttwid, bool* ended_out) {
    re2::StringPiece text(page.data(), page.size());
    re2::StringPiece status;
    // The page-wide pattern runs only when the room's own status is not found. If neither matches,
    // status stays empty and the live counts as running.
    if (!RE2::PartialMatch(text, room_status_pattern(), &status)) RE2::PartialMatch(text, any_status_pattern(), &status);
    // Compared as text against the whole run of digits, so 40 or 14 does not count as ended.
    const bool ended = status == "4";
    // Set before the patterns below can fail, so the caller learns that the live has ended even
    // when the result is an error.
    if (ended_out) *ended_out = ended;
    re2::StringPiece captured, unique;
    if (ended) {
        if (!RE2::PartialMatch(text, anchor_pattern(), &captured)) return fail(std::string(kFailed));
    } else {
        if (!RE2::PartialMatch(text, room_pattern(), &captured)) return fail(std::string(kFailed));
        if (!RE2::PartialMatch(text, unique_pattern(), &unique)) return fail(std::string(kFailed));
    }
    // The captured pieces only point into page, so they are copied into strings here. For an ended
    // live nothing was matched into unique, which gives an empty unique_id.
    return LiveInfo{repair(std::string_view(captured.data(), captured.size())), std::move(ttwid),
                    std::string(unique.data(), unique.size())};
}

Result<LiveInfo> get_live_html(const std::string& url) {
    std::printf("获取直播间的room_info: %s\n", url.c_str());
    std::fflush(stdout);
    const std::string cookie = setting_text("live.cookie");
    const std::string referer = setting_text("live.referer");
    // A control character would end the header line early in libcurl's request.
    if (!text::is_header_value(cookie) || !text::is_header_value(referer)) return fail(std::string(kFailed));
    auto page = fetch_page(url, room_request_headers(cookie, referer));
    if (!page) return fail(std::string(kFailed));
    std::string ttwid;
    for (const auto& [name, value] : page->cookies) {
        // Cookie values are credentials of the visitor: the log names them and their length only.
        std::printf("cookies: %s value:<%zu characters>\n", name.c_str(), value.size());
        // The loop goes on after a match, so a later ttwid cookie replaces an earlier one.
        if (name == "ttwid") ttwid = value;
    }
    std::fflush(stdout);
    bool ended = false;
    // The page text must stay alive during this call only; the result owns its strings.
    auto info = parse_room_page(page->body, std::move(ttwid), &ended);
    if (ended) {
        std::printf("主播已停播了\n");
        std::fflush(stdout);
    }
    return info;
}

}  // namespace tolvany::live
