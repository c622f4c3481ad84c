#include "command/tiktok_live/stream_lookup.hpp"

#include <cstdio>
#include <limits>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>
#include <re2/re2.h>

#include "core/settings.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"

namespace tolvany::tiktok_live {
namespace {

using ojson = nlohmann::ordered_json;

constexpr std::size_t kMaxBody = 32u << 20;
constexpr const char* kTooLarge = "response body exceeds 32 MiB";

void log_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// The value at `path` below `j`; nullptr when any step is missing or no object.
const ojson* at(const ojson& j, std::initializer_list<const char*> path) {
    const ojson* cur = &j;
    for (const char* key : path) {
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur;
}

std::optional<std::string> text_at(const ojson& j, std::initializer_list<const char*> path) {
    const ojson* v = at(j, path);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

std::optional<std::uint64_t> unsigned_at(const ojson& j, std::initializer_list<const char*> path) {
    const ojson* v = at(j, path);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> signed_at(const ojson& j, std::initializer_list<const char*> path) {
    const ojson* v = at(j, path);
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v->is_number_integer()) return v->get<std::int64_t>();
    return std::nullopt;
}

// nlohmann's parse message without its "[json.exception...] " tag.
std::string parse_reason(const nlohmann::json::exception& e) {
    std::string s = e.what();
    if (auto close = s.find("] "); !s.empty() && s[0] == '[' && close != std::string::npos) s.erase(0, close + 2);
    return s;
}

Result<ojson> parse(std::string_view text) {
    try {
        return ojson::parse(text);
    } catch (const nlohmann::json::exception& e) {
        return fail(parse_reason(e));
    }
}

struct Fetched {
    Status sent = ok_status();
    bool too_large = false;
    net::HttpResponse res;
};

Fetched fetch(const std::string& url, std::vector<std::string> header_lines) {
    Fetched f;
    net::HttpRequest req;
    req.url = url;
    req.header_lines = std::move(header_lines);
    req.max_redirects = 10;
    // No whole-exchange limit (a page may be large on a slow line), but a server that accepts and
    // then stops sending cannot hold the lookup.
    req.connect_timeout_ms = 30000;
    req.stall_timeout_ms = 30000;
    req.body_sink = net::capped_body(f.res.body, kMaxBody, f.too_large);
    net::HttpClient client;
    f.sent = client.perform(req, f.res);
    return f;
}

// The step's request failure, or its body's failure (after the headers had arrived).
std::optional<std::string> request_failure(const Fetched& f) {
    if (f.res.headers_done) return std::nullopt;
    return f.sent.ok() ? std::string("no response") : f.sent.error();
}
std::optional<std::string> body_failure(const Fetched& f) {
    if (f.too_large) return std::string(kTooLarge);
    if (!f.sent) return f.sent.error();
    return std::nullopt;
}

}  // namespace

std::string excerpt(std::string_view text, std::size_t max_chars) {
    std::size_t i = 0, chars = 0;
    while (i < text.size() && chars < max_chars) {
        auto c = static_cast<unsigned char>(text[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
        if (i + len > text.size()) break;
        i += len;
        ++chars;
    }
    std::string out(text.substr(0, i));
    if (i < text.size()) out += "…";
    return out;
}

RoomPage read_room_page(std::string_view html) {
    RoomPage page;
    static constexpr std::string_view kOpen = R"(<script id="SIGI_STATE" type="application/json">)";
    if (auto start = html.find(kOpen); start != std::string_view::npos) {
        auto from = start + kOpen.size();
        auto end = html.find("</script>", from);
        if (end != std::string_view::npos) {
            auto state = parse(html.substr(from, end - from));
            if (state) {
                const ojson& j = *state;
                auto room_id = text_at(j, {"LiveRoom", "liveRoomUserInfo", "user", "roomId"});
                if (room_id) {
                    auto& f = page.fields;
                    f.room_id = room_id;
                    f.nickname = text_at(j, {"LiveRoom", "liveRoomUserInfo", "user", "nickname"});
                    f.signature = text_at(j, {"LiveRoom", "liveRoomUserInfo", "user", "signature"});
                    f.title = text_at(j, {"LiveRoom", "liveRoomUserInfo", "liveRoom", "title"});
                    f.avatar_larger = text_at(j, {"LiveRoom", "liveRoomUserInfo", "user", "avatarLarger"});
                    f.enter_count = unsigned_at(j, {"LiveRoom", "liveRoomUserInfo", "liveRoom", "liveRoomStats", "enterCount"});
                    f.user_count = unsigned_at(j, {"LiveRoom", "liveRoomUserInfo", "liveRoom", "liveRoomStats", "userCount"});
                    f.status = signed_at(j, {"LiveRoom", "liveRoomUserInfo", "liveRoom", "status"});
                    f.unique_id = text_at(j, {"LiveRoom", "liveRoomUserInfo", "user", "uniqueId"});
                    f.sec_uid = text_at(j, {"LiveRoom", "liveRoomUserInfo", "user", "secUid"});
                    if (const ojson* sd = at(j, {"LiveRoom", "liveRoomUserInfo", "liveRoom", "streamData"})) {
                        if (sd->is_string()) page.stream_data = sd->get<std::string>();
                        else if (sd->is_object() || sd->is_array()) page.stream_data = sd->dump();
                    }
                    return page;
                }
            }
        }
    }
    static const RE2 kRoomId(R"re("roomId"\s*:\s*"(\d+)")re");
    std::string id;
    if (RE2::PartialMatch(re2::StringPiece(html.data(), html.size()), kRoomId, &id)) page.fields.room_id = id;
    return page;
}

Status fill_stream_addresses(const ojson& answer, const std::optional<std::string>& stream_data, StreamUrl& out) {
    const ojson* stream_url = at(answer, {"data", "stream_url"});
    if (stream_url && !stream_url->is_null()) {
        if (const ojson* flv = at(*stream_url, {"flv_pull_url"}); flv && flv->is_object()) {
            for (const auto& [quality, address] : flv->items()) {
                if (address.is_string()) {
                    out.flv_url = address.get<std::string>();
                    break;
                }
            }
        }
        out.m3u8_url = text_at(*stream_url, {"hls_pull_url"});
        return ok_status();
    }
    if (!stream_data) return fail("未能获取 stream_url 或 stream_data 数据");
    auto outer = parse(*stream_data);
    if (!outer) return fail(fmt::format("解析 stream_data 外层失败: {}", outer.error()));
    auto inner_text = text_at(*outer, {"pull_data", "stream_data"});
    if (!inner_text) return fail("pull_data.stream_data 字段不存在或不是字符串");
    auto inner = parse(*inner_text);
    if (!inner) return fail(fmt::format("解析 stream_data 内层失败: {}", inner.error()));
    out.flv_url = text_at(*inner, {"data", "origin", "main", "flv"});
    out.m3u8_url = text_at(*inner, {"data", "origin", "main", "hls"});
    return ok_status();
}

Result<StreamUrl> get_tiktok_live_stream_url(const std::string& live_url) {
    log_line(fmt::format("live_url==: {}", live_url));
    std::vector<std::string> headers = {
        R"(Sec-Ch-Ua: "Not/A)Brand";v="8", "Chromium";v="126")",
        "Sec-Ch-Ua-Mobile: ?0",
        R"(Sec-Ch-Ua-Platform: "Linux")",
        "Accept-Language: en-US",
        "Upgrade-Insecure-Requests: 1",
        "User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
        "Chrome/126.0.6478.127 Safari/537.36",
        "Accept: text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
        "application/signed-exchange;v=b3;q=0.7",
        "Sec-Fetch-Site: none",
        "Sec-Fetch-Mode: navigate",
        "Sec-Fetch-User: ?1",
        "Sec-Fetch-Dest: document",
        "Priority: u=0, i",
        "Referer: " + setting_text("tiktok_live.referer"),
    };
    auto page_res = fetch(live_url, std::move(headers));
    if (auto e = request_failure(page_res)) return fail(fmt::format("请求直播间失败: {}", *e));
    if (auto e = body_failure(page_res)) return fail(fmt::format("读取直播间HTML失败: {}", *e));
    auto html = text::utf8_lossy(page_res.res.body);
    // The page itself is never logged: it may be large and carries the visitor's data.
    log_line(fmt::format("===html: {} bytes", html.size()));

    auto page = read_room_page(html);
    if (!page.fields.room_id) return fail(fmt::format("未能提取 room_id，HTML 片段: {}", excerpt(html)));
    if (page.stream_data) log_line(fmt::format("streamData: {} bytes", page.stream_data->size()));

    auto api = fmt::format("https://{}/webcast/room/info/?aid=1988&room_id={}", setting_text("tiktok_live.room_info_host"),
                           boost::urls::encode(*page.fields.room_id, boost::urls::unreserved_chars));
    log_line(fmt::format("请求推流地址:{}", api));
    auto api_res = fetch(api, {});
    if (auto e = request_failure(api_res)) return fail(fmt::format("请求推流接口失败: {}", *e));
    if (auto e = body_failure(api_res)) return fail(fmt::format("读取推流接口响应失败: {}", *e));
    auto answer = parse(text::utf8_lossy(api_res.res.body));
    if (!answer) return fail(fmt::format("解析推流接口返回失败: {}", answer.error()));

    StreamUrl out = page.fields;
    if (auto st = fill_stream_addresses(*answer, page.stream_data, out); !st) return fail(std::move(st).take_error());
    return out;
}

ojson stream_url_json(const StreamUrl& s) {
    auto opt = [](const auto& v) { return v ? ojson(*v) : ojson(nullptr); };
    ojson o;
    o["flv_url"] = opt(s.flv_url);
    o["m3u8_url"] = opt(s.m3u8_url);
    o["nickname"] = opt(s.nickname);
    o["signature"] = opt(s.signature);
    o["title"] = opt(s.title);
    o["avatar_larger"] = opt(s.avatar_larger);
    o["enter_count"] = opt(s.enter_count);
    o["user_count"] = opt(s.user_count);
    o["status"] = opt(s.status);
    o["unique_id"] = opt(s.unique_id);
    o["sec_uid"] = opt(s.sec_uid);
    o["room_id"] = opt(s.room_id);
    return o;
}

}  // namespace tolvany::tiktok_live
