#include "host/services/media_service.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/host_port.hpp"
#include "core/reply.hpp"
#include "host/services/http_service.hpp"
#include "net/http_client.hpp"
#include "net/media_streams.hpp"

namespace tolvany::services {
namespace {

constexpr std::uint64_t kMaxRead = 4u << 20;  // the buffer of a stream
constexpr std::uint64_t kDefaultWaitMs = 250;
constexpr std::uint64_t kMaxWaitMs = 1000;

net::media::Owner owner_of(const Call& call) { return {call.window.label, call.window.document}; }

std::uint64_t whole(const Args& a, std::string_view key) {
    double v = a.number(key);
    if (!(v >= 0) || v != std::floor(v) || v > 9007199254740991.0)
        a.fail(key, reason::invalid_value(fmt::format("`{}`", v), "a whole number"));
    return static_cast<std::uint64_t>(v);
}

std::uint64_t opt_whole(const Args& a, const Call& call, std::string_view key, std::uint64_t fallback) {
    auto raw = call.args.find(key);
    if (!raw || *raw == "null") return fallback;
    return whole(a, key);
}

}  // namespace

Reply media_open(const Call& call) {
    Args a(call.args, call.cmd);
    std::string url = a.text("url");
    std::uint16_t port = a.port("proxyPort");
    if (port == 0) a.fail("proxyPort", reason::invalid_value("0", "a port from 1 to 65535"));
    HeaderMap headers;
    if (auto h = a.opt_record<HeaderMap>("headers", decode_header_map)) headers = std::move(*h);
    if (auto ok = net::check_http_url(url); !ok) return Reply::error(ok.error());

    net::media::OpenRequest req;
    req.url = url;
    for (const auto& [k, v] : headers) req.header_lines.push_back(v.empty() ? k + ";" : k + ": " + v);
    req.proxy = fmt::format("http://127.0.0.1:{}", port);
    req.owner = owner_of(call);
    req.owner_alive = [ch = host().channel(call.window, 0)] { return ch->open(); };
    auto head = net::media::streams().open(std::move(req));
    if (!head) return Reply::error(head.error());

    nlohmann::ordered_json h = nlohmann::ordered_json::object();
    for (const auto& line : head->header_lines)
        if (auto f = net::split_header_line(line)) h[f->name] = f->value;
    nlohmann::ordered_json out = {{"id", head->id}, {"status", head->status}, {"url", head->url}, {"headers", h}};
    return Reply::value(json_text(out));
}

Reply media_read(const Call& call) {
    Args a(call.args, call.cmd);
    std::uint64_t id = whole(a, "id");
    std::uint64_t max = std::min(opt_whole(a, call, "max", kMaxRead), kMaxRead);
    std::uint64_t wait = std::min(opt_whole(a, call, "wait", kDefaultWaitMs), kMaxWaitMs);
    auto piece = net::media::streams().read(id, owner_of(call), static_cast<std::size_t>(max),
                                            std::chrono::milliseconds(wait));
    if (!piece) return Reply::error(piece.error());
    if (piece->end) return Reply::value(fmt::format(R"({{"end":true,"status":{}}})", piece->status));
    return Reply::octets(std::vector<std::uint8_t>(piece->bytes.begin(), piece->bytes.end()));
}

Reply media_close(const Call& call) {
    Args a(call.args, call.cmd);
    net::media::streams().close(whole(a, "id"), owner_of(call));
    return Reply::null();
}

}  // namespace tolvany::services
