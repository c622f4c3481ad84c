#include "command/proxy/exit_probe.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "command/proxy/core_config.hpp"
#include "command/proxy/core_processes.hpp"
#include "core/args.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::proxy {
namespace {

using J = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A request through the HTTP proxy on 127.0.0.1:port: no proxy of the environment, and no header
// beyond the asked ones.
net::HttpRequest through_local_proxy(std::uint16_t port, std::string url, long limit_ms) {
    net::HttpRequest r;
    r.url = std::move(url);
    r.proxy = fmt::format("http://127.0.0.1:{}", port);
    r.timeout_ms = limit_ms;
    r.header_lines = {"Proxy-Connection:"};
    return r;
}

long limit_ms(std::uint64_t secs) {
    // 0 s means "no time at all", not curl's "no limit".
    if (secs == 0) return 1;
    return secs > static_cast<std::uint64_t>(LONG_MAX / 1000) ? LONG_MAX : static_cast<long>(secs * 1000);
}

std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool ready_line(const std::string& line) {
    if (line.find("[Warning] core: Xray") != std::string::npos) return true;
    return text::ascii_lower(line).find("started") != std::string::npos;
}

// Reads the core's output lines until one says it is running, the output ends, or `limit` passes.
bool wait_ready(platform::Child& core, std::uint64_t limit_secs) {
    if (limit_secs == 0) {
        // No time to wait, but the first line still decides: it is awaited for at most a second.
        std::string line;
        return core.next_line(line, std::chrono::seconds(1)) == platform::Child::Line::line && ready_line(line);
    }
    auto limit = std::chrono::seconds(std::min<std::uint64_t>(limit_secs, 100'000'000));
    auto start = Clock::now();
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - Clock::now());
        auto got = core.next_line(line, std::max(left, std::chrono::milliseconds(0)));
        if (got == platform::Child::Line::line && ready_line(line)) return true;
        if (got == platform::Child::Line::closed) return false;  // no line can come any more
        if (Clock::now() - start >= limit) return false;
    }
}

// Ports handed out by pick_free_port, with their SOCKS companions, whose test has not ended yet.
// Until its core listens such a port looks free, and the system may offer it to a second test at the
// same moment, whose port check would then sweep the first test's core away.
std::mutex g_claimed_mu;
std::set<std::uint16_t> g_claimed;

std::uint16_t socks_port_of(std::uint16_t port) { return static_cast<std::uint16_t>(port + 10000); }

J answer(int code, std::string msg, std::uint16_t port, int pid) {
    J a;
    a["code"] = code;
    a["msg"] = std::move(msg);
    a["core"] = "xray";
    a["http_port"] = port;
    a["pid"] = static_cast<std::uint32_t>(pid);
    return a;
}

J query_answer(Result<J> q, std::uint16_t port, int pid) {
    if (!q) return answer(303, fmt::format("查询当前ip失败: {}", q.error()), port, pid);
    J a = answer(200, "查询ip成功", port, pid);
    a["data"] = std::move(*q);
    return a;
}

}  // namespace

TestProxyOptions decode_test_proxy_options(const nlohmann::json& j) {
    static const std::vector<std::string> fields{"channel", "timeout_secs", "port", "kill"};
    RecordReader r(j, "TestProxyOptions", fields);
    if (j.is_array() && j.size() != fields.size())
        throw DecodeError(reason::invalid_length(j.size(), fields.size(), "TestProxyOptions"));
    TestProxyOptions o;
    if (auto v = r.opt_text("channel")) o.channel = *v;
    if (auto v = r.opt_u64("timeout_secs")) o.timeout_secs = *v;
    if (auto v = r.opt_u16("port")) o.port = *v;
    if (auto v = r.opt_flag("kill")) o.kill = *v;
    return o;
}

Result<std::uint16_t> pick_free_port() {
    // A port that another test still holds, or whose SOCKS companion is busy, is refused. Refused
    // candidates stay bound until the pick ends (a few microseconds), so the system offers a
    // different one each time.
    constexpr int kAttempts = 16;
    std::vector<int> held;
    std::optional<std::uint16_t> chosen, fallback;
    std::string error;
    for (int i = 0; i < kAttempts && !chosen; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            error = platform::last_sys_error();
            break;
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = 0;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            error = platform::last_sys_error();
            ::close(fd);
            break;
        }
        const auto port = static_cast<std::uint16_t>(ntohs(a.sin_port));
        const auto socks = socks_port_of(port);
        // Claimed while the candidate is still bound, so no other pick can get it in between.
        std::lock_guard lock(g_claimed_mu);
        held.push_back(fd);
        if (g_claimed.count(port) || g_claimed.count(socks)) continue;
        if (socks != 0 && !port_is_free(socks)) {
            if (!fallback) fallback = port;  // used only when nothing better turns up
            continue;
        }
        g_claimed.insert({port, socks});
        chosen = port;
    }
    if (!chosen && fallback) {
        std::lock_guard lock(g_claimed_mu);
        chosen = fallback;
        g_claimed.insert({*chosen, socks_port_of(*chosen)});
    }
    for (int fd : held) ::close(fd);
    if (chosen) return *chosen;
    return fail(error.empty() ? platform::sys_error_text(EADDRINUSE) : error);
}

void release_picked_port(std::uint16_t port) {
    std::lock_guard lock(g_claimed_mu);
    g_claimed.erase(port);
    g_claimed.erase(socks_port_of(port));
}

Result<nlohmann::ordered_json> query_exit_ip(std::uint16_t port, const std::string& channel, std::uint64_t limit_secs) {
    std::string url;
    bool browser_agent = true;
    if (channel == "ads") {
        url = fmt::format("http://{}/sys/config/ip/get-visitor-ip?_t={}", setting_text("proxy.ads_host"), now_ms());
    } else if (channel == "ipinfo") {
        url = fmt::format("http://{}/json?_t={}", setting_text("proxy.ipinfo_host"), now_ms());
    } else if (channel == "yalala") {
        url = fmt::format("http://{}/api/mbbrowser/clientinfo?lang=en&inweb=1", setting_text("proxy.yalala_host"));
        browser_agent = false;
    } else {
        return fail(fmt::format("未支持渠道: {}", channel));
    }
    net::HttpClient client;
    if (!client.usable()) return fail("failed to create the HTTP client");
    auto req = through_local_proxy(port, std::move(url), limit_ms(limit_secs));
    req.max_redirects = 10;
    if (browser_agent) req.user_agent = "Mozilla/5.0";
    net::HttpResponse res;
    if (auto sent = client.perform(req, res); !sent.ok()) return fail(sent.error());
    auto j = J::parse(res.body, nullptr, false);
    if (j.is_discarded()) return fail("error decoding response body: expected a JSON value");
    return j;
}

Result<J> test_proxy(const std::string& link, const TestProxyOptions& o) {
    auto loc = locate_proxy_core();
    if (!loc) return fail(loc.error());
    struct Picked {
        std::uint16_t port = 0;
        ~Picked() {
            if (port) release_picked_port(port);
        }
    } picked;
    std::uint16_t port = o.port;
    if (port == 0) {
        auto p = pick_free_port();
        if (!p) return fail(p.error());
        port = picked.port = *p;
    }
    auto& table = core_processes();
    if (auto running = table.running(port)) {
        // A running core answers only for the link it was started with; another link replaces it.
        if (running->link == link) return query_answer(query_exit_ip(port, o.channel, o.timeout_secs), port, running->pid);
        table.remove(port);
    }

    auto text = build_core_config(port, link);
    if (!text) return fail(text.error());
    auto dir = ensure_config_dir();
    if (!dir) return fail(dir.error());
    auto path = write_core_config(*dir, port, *text);
    if (!path) return fail(path.error());

    auto core = start_proxy_core(loc->program, *path, port);
    if (!core) return fail(core.error());
    const int pid = (*core)->pid();
    const bool ready = wait_ready(**core, o.timeout_secs);
    (*core)->stop_line_capture();  // still drained: a core whose output is closed dies at its next line
    if (!ready) {
        table.remove(port);
        ::unlink(path->c_str());
        core->reset();
        (void)sweep_system_cores(loc->program, table.pids());
        return answer(6003, "xray核心启动超时，已清理相关进程", port, pid);
    }
    table.register_core(port, std::move(*core), link);
    auto q = query_exit_ip(port, o.channel, o.timeout_secs);
    ::unlink(path->c_str());
    if (o.kill) table.remove_later(port);  // the answer does not wait for the core to end
    return query_answer(std::move(q), port, pid);
}

Result<bool> check_proxy_status(std::uint16_t port) {
    if (port_is_free(port)) return false;
    net::HttpClient client;
    if (!client.usable()) return fail("failed to create the HTTP client");
    auto req = through_local_proxy(port, fmt::format("http://{}/ip", setting_text("proxy.echo_host")), 3000);
    req.keep_body = false;  // the status line is enough
    net::HttpResponse res;
    (void)client.perform(req, res);
    return res.status != 0;
}

}  // namespace tolvany::proxy
