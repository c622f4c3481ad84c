// test_proxy against the same work done by hand on the same configuration: start the core program
// (posix_spawn), read its output until the ready line, one GET of the IP service through it with
// libcurl, then a plain stop (SIGTERM to the core program and waitpid). The IP service is a small
// server in this process that notes when each query reaches it, so every figure is taken on one
// clock:
//   BM_BareCoreReadyLine     start -> ready line (the core's own start-up)
//   BM_ByHand                start -> answer; `arrival_median_ms`: start -> query at the IP service
//   BM_TestProxyCallToAnswer call -> answer;  `arrival_median_ms`: call -> query at the IP service
// Each also reports its median (`median_ms`) beside the mean.
// The stops after the answer are outside every figure. Run: <build>/bench/proxy/proxy_bench
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string_view>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/core_config.hpp"
#include "command/proxy/core_processes.hpp"
#include "core/settings.hpp"
#include "peers.hpp"
#include "testkit.hpp"

extern char** environ;

namespace {

using namespace tolvany;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Answers every request with a small JSON object and notes the time its request head arrived.
class IpService {
public:
    IpService() {
        fd_ = test::bind_loopback(64, &port);
        std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([this, c] { serve(c); }).detach();
            }
        }).detach();
    }
    std::uint16_t port = 0;
    std::atomic<Clock::rep> arrived{0};

private:
    void serve(int c) {
        test::read_request_head(c);
        arrived = Clock::now().time_since_epoch().count();
        const std::string body = R"({"code":0,"data":{"ip":"127.0.0.1"}})";
        auto reply = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                                 "Connection: close\r\n\r\n{}",
                                 body.size(), body);
        test::write_all(c, reply);
        ::close(c);
    }
    int fd_ = -1;
};

struct Setup {
    test::TempDir dir;
    IpService ip;
    test::ChildPtr socks;
    std::string link;
    std::uint16_t port;
    std::string core;
    std::string config_path;
    Setup() {
        if (!std::getenv("TOLVANY_SOURCE_DIR")) ::setenv("TOLVANY_SOURCE_DIR", TOLVANY_SOURCE_DIR_DEFAULT, 1);
        ::setenv("TOLVANY_RESOURCES", test::proxy_resources().c_str(), 1);
        load_settings_for_test(fmt::format(R"({{"proxy":{{"ads_host":"127.0.0.1:{}"}}}})", ip.port));
        auto sp = test::free_port();
        socks = test::spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(sp)});
        socks->stop_line_capture();
        test::wait_port(sp);
        link = fmt::format("socks5://127.0.0.1:{}", sp);
        port = test::free_port();
        core = (test::proxy_resources() / "core/xray").string();
        config_path = (dir / "bare.json").string();
        auto text = proxy::build_core_config(port, link);
        std::ofstream(config_path) << text.value();
    }
};

Setup& setup() {
    // Built at the first call, which each benchmark makes ahead of its loop, so that the servers'
    // start is not timed.
    static Setup s;
    return s;
}

// The core program started by hand: posix_spawn with its standard output on a pipe, its standard
// error on /dev/null.
struct Started {
    pid_t pid = -1;
    int out = -1;
};

Started start_core(const Setup& s) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, p[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const char* argv[] = {s.core.c_str(), "run", "-c", s.config_path.c_str(), nullptr};
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(p[1]);
    if (rc != 0) {
        ::close(p[0]);
        return {};
    }
    return {pid, p[0]};
}

// Reads the core's output until a line holds "started" (false when the output ends first).
bool read_ready_line(int fd) {
    std::string seen;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, static_cast<std::size_t>(n));
        for (auto nl = seen.find('\n'); nl != std::string::npos; nl = seen.find('\n')) {
            if (std::string_view(seen).substr(0, nl).find("started") != std::string_view::npos) return true;
            seen.erase(0, nl + 1);
        }
    }
}

// The plain stop: SIGTERM and waitpid; the output pipe is closed after.
void stop_core(Started& c) {
    if (c.pid > 0) {
        ::kill(c.pid, SIGTERM);
        int st = 0;
        while (::waitpid(c.pid, &st, 0) < 0 && errno == EINTR) {
        }
    }
    if (c.out >= 0) ::close(c.out);
    c = {};
}

std::size_t keep_body(char* p, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

// One GET of the IP service through the HTTP proxy on the port, as the test's query sends it.
bool one_request(std::uint16_t proxy_port, std::uint16_t ip_port) {
    CURL* h = curl_easy_init();
    std::string body;
    auto url = fmt::format("http://127.0.0.1:{}/sys/config/ip/get-visitor-ip?_t=1", ip_port);
    auto proxy = fmt::format("http://127.0.0.1:{}", proxy_port);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Mozilla/5.0");
    // A header name with nothing after the colon tells libcurl to leave out the header it would
    // otherwise send to a proxy.
    curl_slist* headers = curl_slist_append(nullptr, "Proxy-Connection:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    // A transfer that succeeds but brings no body counts as a failure too.
    bool ok = curl_easy_perform(h) == CURLE_OK && !body.empty();
    curl_easy_cleanup(h);
    // libcurl does not copy the list, so it has to stay alive until the request is over.
    curl_slist_free_all(headers);
    return ok;
}

// Medians of the iterations' figures, in ms, as counters: on a loaded machine the mean follows its
// slowest runs.
struct Figures {
    std::vector<double> total, arrival;
    static double median(std::vector<double> v) {
        if (v.empty()) return 0;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    void report(benchmark::State& state) {
        state.counters["median_ms"] = median(total);
        if (!arrival.empty()) state.counters["arrival_median_ms"] = median(arrival);
    }
};

double seconds_since(Clock::time_point t0, Clock::time_point t1) { return std::chrono::duration<double>(t1 - t0).count(); }

Clock::time_point arrival(const Setup& s) { return Clock::time_point(Clock::duration(s.ip.arrived.load())); }

void BM_BareCoreReadyLine(benchmark::State& state) {
    auto& s = setup();
    Figures f;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto c = start_core(s);
        bool ready = c.pid > 0 && read_ready_line(c.out);
        f.total.push_back(seconds_since(t0, Clock::now()) * 1000);
        state.SetIterationTime(f.total.back() / 1000);
        stop_core(c);
        if (!ready) state.SkipWithError("core not ready");
    }
    f.report(state);
}

void BM_ByHand(benchmark::State& state) {
    auto& s = setup();
    Figures f;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto c = start_core(s);
        bool ok = c.pid > 0 && read_ready_line(c.out) && one_request(s.port, s.ip.port);
        f.total.push_back(seconds_since(t0, Clock::now()) * 1000);
        f.arrival.push_back(seconds_since(t0, arrival(s)) * 1000);
        state.SetIterationTime(f.total.back() / 1000);
        stop_core(c);
        if (!ok) state.SkipWithError("request by hand failed");
    }
    f.report(state);
}

void BM_TestProxyCallToAnswer(benchmark::State& state) {
    auto& s = setup();
    const std::string args =
        nlohmann::json{{"proxy", s.link}, {"options", {{"port", s.port}, {"kill", true}}}}.dump();
    Figures f;
    for (auto _ : state) {
        auto t0 = Clock::now();
        auto r = test::call("test_proxy", args);
        f.total.push_back(seconds_since(t0, Clock::now()) * 1000);
        f.arrival.push_back(seconds_since(t0, arrival(s)) * 1000);
        state.SetIterationTime(f.total.back() / 1000);
        if (!r.ok || r.payload.find("\"code\":200") == std::string::npos) state.SkipWithError(r.payload.c_str());
        proxy::core_processes().await_stops(s.port);  // the stop after the answer, outside the figure
    }
    f.report(state);
}

BENCHMARK(BM_BareCoreReadyLine)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();
BENCHMARK(BM_ByHand)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();
BENCHMARK(BM_TestProxyCallToAnswer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
