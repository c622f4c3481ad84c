#include "command/m3u8/fetch.hpp"

#include <fmt/format.h>

#include "core/settings.hpp"

namespace tolvany::m3u8 {
namespace {

bool good_status(long code) { return code >= 200 && code <= 299; }

std::int64_t setting_ms(const char* dotted, std::int64_t fallback) {
    const auto* v = setting(dotted);
    // Zero, a negative number, a fraction or a string falls back to the default, as does a missing
    // setting.
    if (v && v->is_number_integer() && v->get<std::int64_t>() > 0) return v->get<std::int64_t>();
    return fallback;
}

}  // namespace

FetchLimits FetchLimits::from_settings() {
    FetchLimits l;
    l.connect = std::chrono::milliseconds(setting_ms("m3u8.connect_timeout_ms", 30000));
    l.stall = std::chrono::milliseconds(setting_ms("m3u8.stall_timeout_ms", 60000));
    return l;
}

std::string status_text(long code) {
    auto reason = net::reason_phrase(static_cast<int>(code));
    // A code without a phrase still prints, as in "799 <unknown status code>".
    if (reason.empty()) return fmt::format("{} <unknown status code>", code);
    return fmt::format("{} {}", code, reason);
}

Result<std::size_t> fetch(net::HttpClient& client, const std::string& url, const FetchLimits& limits,
                          const BodySink& sink) {
    if (auto scheme = net::check_http_url(url); !scheme) return fail(fmt::format("下载失败: {}", scheme.error()));
    net::HttpRequest req;
    req.url = url;
    req.max_redirects = 10;
    req.connect_timeout_ms = static_cast<long>(limits.connect.count());
    req.stall_timeout_ms = static_cast<long>(limits.stall.count());
    net::HttpResponse resp;
    std::size_t bytes = 0;
    std::string sink_error;
    req.body_sink = [&](std::string_view b) {
        if (!good_status(resp.status)) return false;  // an error answer's body is not read
        if (!sink(b, sink_error)) return false;
        bytes += b.size();
        return true;
    };
    auto st = client.perform(req, resp);
    if (!sink_error.empty()) return fail(sink_error);
    if (resp.headers_done && !good_status(resp.status))
        return fail(fmt::format("HTTP错误: {} - {}", status_text(resp.status), resp.status));
    if (!st) return fail(fmt::format("{}: {}", resp.headers_done ? "读取响应失败" : "下载失败", st.error()));
    return bytes;
}

}  // namespace tolvany::m3u8
