// On libcurl directly until the program's shared HTTP client takes over this function.
#include "command/m3u8/fetch.hpp"

#include <curl/curl.h>

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "command/m3u8/playlist.hpp"
#include "core/settings.hpp"

namespace tolvany::m3u8 {
namespace {

struct Transfer {
    CURL* curl = nullptr;
    const BodySink* sink = nullptr;
    std::size_t bytes = 0;
    bool head_done = false;
    long status = 0;
    std::string sink_error;
    bool refused_status = false;
    bool location = false;  // the head being read names a Location
};

bool good_status(long code) { return code >= 200 && code <= 299; }

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    std::string_view line(data, size * n);
    if (line.substr(0, 5) == "HTTP/") t->location = false;
    if (line.size() > 9 && (line.substr(0, 9) == "Location:" || line.substr(0, 9) == "location:")) t->location = true;
    // The blank line that ends a head. A redirect's head (followed by curl) and an interim head are
    // not the response's.
    if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
        bool redirect = code >= 300 && code < 400 && t->location;
        if (code >= 200 && !redirect) {
            t->status = code;
            t->head_done = true;
        }
    }
    return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* p) {
    auto* t = static_cast<Transfer*>(p);
    if (!t->head_done) {
        curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
        t->head_done = true;
    }
    if (!good_status(t->status)) {
        t->refused_status = true;
        return 0;
    }
    std::size_t len = size * n;
    if (!(*t->sink)(std::string_view(data, len), t->sink_error)) return 0;
    t->bytes += len;
    return len;
}

long ms(std::chrono::milliseconds d) { return static_cast<long>(std::max<std::int64_t>(d.count(), 1)); }

std::int64_t setting_ms(const char* dotted, std::int64_t fallback) {
    const auto* v = setting(dotted);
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
    auto reason = boost::beast::http::obsolete_reason(boost::beast::http::int_to_status(static_cast<unsigned>(code)));
    if (reason == "<unknown-status>") return fmt::format("{} <unknown status code>", code);
    return fmt::format("{} {}", code, std::string(reason));
}

Result<std::size_t> fetch(const std::string& url, const FetchLimits& limits, const BodySink& sink) {
    if (!fetchable_scheme(url)) return fail(fmt::format("下载失败: unsupported scheme in {}, only http and https are fetched", url));
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    (void)ready;
    std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
    if (!curl) return fail("下载失败: cannot create an HTTP transfer");
    Transfer t;
    t.curl = curl.get();
    t.sink = &sink;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = curl.get();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms(limits.connect));
    // Stalled: less than one byte per second over the whole stall limit.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max<long>(1, ms(limits.stall) / 1000));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    CURLcode rc = curl_easy_perform(h);
    if (!t.head_done && rc == CURLE_OK) {
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.status);
        t.head_done = true;
    }
    if (t.head_done && !good_status(t.status))
        return fail(fmt::format("HTTP错误: {} - {}", status_text(t.status), t.status));
    if (!t.sink_error.empty()) return fail(t.sink_error);
    if (rc != CURLE_OK) {
        std::string why = *errbuf ? std::string(errbuf) : curl_easy_strerror(rc);
        return fail(fmt::format("{}: {}", t.head_done ? "读取响应失败" : "下载失败", why));
    }
    return t.bytes;
}

}  // namespace tolvany::m3u8
