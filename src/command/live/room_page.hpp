#pragma once
// The Douyin live-room page fetch: one GET of the room's address with a desktop browser's
// headers, the visitor cookie `ttwid` of the final response, and the room's data cut out of the
// page text (string-escaped JSON inside a script). Pages run to megabytes, so the patterns run on
// RE2 (linear time, no recursion).
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvany::live {

// The command's result, members in this order.
struct LiveInfo {
    std::string room_info;  // JSON text of the room object (the anchor object for an ended live)
    std::string ttwid;      // value of the final response's last `ttwid` cookie, or ""
    std::string unique_id;  // the visitor's id; "" for an ended live
};

// The one failure text of the command; the underlying error is dropped.
inline constexpr std::string_view kFailed = "This failed!";

// The request headers, in order, names in lower case. A cookie line that is empty is left out.
std::vector<std::pair<std::string, std::string>> room_request_headers(std::string_view cookie, std::string_view referer);

// Cuts the room data out of a page: the room object, or for an ended live (the room's status is
// 4) the anchor object; then appends "}" and turns every \" into ". kFailed when a pattern is missing.
Result<LiveInfo> parse_room_page(std::string_view page, std::string ttwid, bool* ended = nullptr);

// The whole command: fetch (settings `live.cookie` and `live.referer`), cookies, parse.
Result<LiveInfo> get_live_html(const std::string& url);

}  // namespace tolvany::live
