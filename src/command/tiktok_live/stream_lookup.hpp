#pragma once
// A TikTok live room's stream addresses and basic data, read without a browser: the room page's
// SIGI_STATE data (or a room id found in its text), then the site's room-information interface,
// falling back to the stream data embedded in the page. The addresses of the site's home page (the
// referer) and of the interface's host are settings (tiktok_live.referer, tiktok_live.room_info_host).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvany::tiktok_live {

struct StreamUrl {
    std::optional<std::string> flv_url, m3u8_url, nickname, signature, title, avatar_larger;
    std::optional<std::uint64_t> enter_count, user_count;
    std::optional<std::int64_t> status;
    std::optional<std::string> unique_id, sec_uid, room_id;
};

// What the room page gives: the room id (absent when none was found), the page fields and the
// embedded stream data as JSON text.
struct RoomPage {
    StreamUrl fields;
    std::optional<std::string> stream_data;
};
RoomPage read_room_page(std::string_view html);

// The addresses from the interface's JSON answer (when it has data.stream_url) or else from the
// embedded stream data; the error text of the lookup otherwise.
Status fill_stream_addresses(const nlohmann::ordered_json& answer, const std::optional<std::string>& stream_data,
                             StreamUrl& out);

// At most `max_chars` characters of the page's start, cut at a character boundary (for error texts).
std::string excerpt(std::string_view text, std::size_t max_chars = 200);

// The whole lookup.
Result<StreamUrl> get_tiktok_live_stream_url(const std::string& live_url);

// The twelve fields in order, null when absent.
nlohmann::ordered_json stream_url_json(const StreamUrl& s);

}  // namespace tolvany::tiktok_live
