#include "command/browser/devtools.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/json_members.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "net/loopback.hpp"

namespace tolvany::browser {
namespace {

constexpr std::size_t kMaxBody = 8u << 20;  // a target list of thousands of tabs stays far below
constexpr const char* kTooLarge = "response body exceeds 8 MiB";

void log_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// "404 Not Found", as a status is named in the texts.
std::string status_text(long status) {
    auto reason = net::reason_phrase(static_cast<int>(status));
    return fmt::format("{} {}", status, reason.empty() ? std::string_view("<unknown status code>") : reason);
}

struct Probe {
    Status sent = ok_status();  // the exchange as a whole
    bool too_large = false;
    net::HttpResponse res;
};

// GET of `path` on the local machine at `port`: no proxy at all, a limit on the whole exchange.
Probe probe(std::uint16_t port, const char* path) {
    Probe p;
    net::HttpRequest req;
    req.url = fmt::format("http://localhost:{}{}", port, path);
    req.proxy = "";  // none, whatever the environment names
    req.timeout_ms = kProbeLimit.count();
    req.body_sink = net::capped_body(p.res.body, kMaxBody, p.too_large);
    net::HttpClient client;
    p.sent = client.perform(req, p.res);
    return p;
}

const std::vector<std::string> kPageFields = {"id", "title", "type", "url", "webSocketDebuggerUrl"};

}  // namespace

std::string check_port_status(std::uint16_t port) {
    if (net::port_is_free(port)) return fmt::format("端口{}未被占用", port);
    if (net::loopback_accepts(port, std::chrono::seconds(2))) return fmt::format("端口{}被占用且可连接", port);
    return fmt::format("端口{}被占用但无法连接", port);
}

Result<std::string> check_cdp_health(std::uint16_t port) {
    auto port_status = check_port_status(port);
    log_line(fmt::format("端口{}状态: {}", port, port_status));
    auto p = probe(port, "/json/version");
    if (!p.res.headers_done) {
        return fail(fmt::format("CDP端口{}健康检查失败: {}，端口状态: {}", port, p.sent.ok() ? "no response" : p.sent.error(),
                                port_status));
    }
    long status = p.res.status;
    if (status == 502)
        return fail(fmt::format("CDP端口{}返回502错误，这通常是由于全局代理（如Clash）与Chrome "
                                "CDP服务冲突导致的。请关闭全局代理后重试。端口状态: {}",
                                port, port_status));
    if (status == 503) return fail(fmt::format("CDP端口{}返回503错误，CDP服务暂时不可用，端口状态: {}", port, port_status));
    if (status < 200 || status > 299)
        return fail(fmt::format("CDP端口{}健康检查失败，状态码: {}，端口状态: {}", port, status_text(status), port_status));
    if (p.too_large) return fail(fmt::format("读取响应内容失败: {}", kTooLarge));
    if (!p.sent) return fail(fmt::format("读取响应内容失败: {}", p.sent.error()));
    auto body = text::utf8_lossy(p.res.body);
    log_line(fmt::format("CDP端口{}健康检查成功: {}", port, body));
    return fmt::format("CDP端口{}健康检查成功: {}", port, body);
}

Result<std::vector<ChromePage>> decode_chrome_pages(std::string_view body) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    if (!j.is_array()) return fail(reason::invalid_type(reason::describe(j), "a sequence"));
    auto entry_level = [](std::span<const JsonStep> path) { return path.size() == 1 && path[0].is_index; };
    auto counted = [](std::string_view name) {
        for (const auto& f : kPageFields)
            if (f == name) return true;
        return false;
    };
    if (auto dup = find_duplicate_member(body, entry_level, counted)) return fail(fmt::format("duplicate field `{}`", *dup));
    std::vector<ChromePage> pages;
    pages.reserve(j.size());
    try {
        for (const auto& e : j) {
            RecordReader r(e, "ChromePage", kPageFields);
            ChromePage p;
            p.id = r.text("id");
            p.title = r.text("title");
            p.type = r.text("type");
            p.url = r.text("url");
            p.web_socket_debugger_url = r.opt_text("webSocketDebuggerUrl");
            pages.push_back(std::move(p));
        }
    } catch (const DecodeError& e) {
        return fail(e.what());
    }
    return pages;
}

Result<std::vector<ChromePage>> get_chrome_pages(std::uint16_t port) {
    auto p = probe(port, "/json");
    if (!p.res.headers_done)
        return fail(fmt::format("请求Chrome调试接口失败: {}", p.sent.ok() ? "no response" : p.sent.error()));
    if (p.res.status < 200 || p.res.status > 299)
        return fail(fmt::format("HTTP请求失败，状态码: {}", status_text(p.res.status)));
    if (p.too_large) return fail(fmt::format("解析页面JSON失败: {}", kTooLarge));
    if (!p.sent) return fail(fmt::format("解析页面JSON失败: {}", p.sent.error()));
    auto pages = decode_chrome_pages(p.res.body);
    if (!pages) return fail(fmt::format("解析页面JSON失败: {}", pages.error()));
    log_line(fmt::format("成功获取到{}个Chrome页面", pages->size()));
    for (const auto& page : *pages) log_line(fmt::format("页面: {} - {} ({})", page.title, page.url, page.id));
    return pages;
}

nlohmann::ordered_json chrome_pages_json(const std::vector<ChromePage>& pages) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& p : pages) {
        nlohmann::ordered_json o;
        o["id"] = p.id;
        o["title"] = p.title;
        o["type"] = p.type;
        o["url"] = p.url;
        o["webSocketDebuggerUrl"] = p.web_socket_debugger_url ? nlohmann::ordered_json(*p.web_socket_debugger_url) : nullptr;
        out.push_back(std::move(o));
    }
    return out;
}

}  // namespace tolvany::browser
