// Proxy test call-to-answer against the same work done by hand on the same configuration: start the
// bare core, wait for its ready line, one request through it, stop it.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/core_config.hpp"
#include "command/proxy/core_processes.hpp"
#include "core/settings.hpp"
#include "peers.hpp"
#include "testkit.hpp"

namespace {

using namespace tolvany;
namespace fs = std::filesystem;

// What the three benchmarks share: the local IP service, a SOCKS server as the upstream, and a
// core configuration leading to it. Members are destroyed in reverse order, so the child goes
// first and the directory with the configuration file last.
struct Setup {
    test::TempDir dir;
    std::unique_ptr<test::IpPeer> ip;
    test::ChildPtr socks;
    std::string link;
    std::uint16_t port;
    std::string config_path;
    Setup() {
        // A value already in the environment wins over the built-in default.
        if (!std::getenv("TOLVANY_SOURCE_DIR")) ::setenv("TOLVANY_SOURCE_DIR", TOLVANY_SOURCE_DIR_DEFAULT, 1);
        ::setenv("TOLVANY_RESOURCES", test::proxy_resources().c_str(), 1);
        ip = std::make_unique<test::IpPeer>();
        load_settings_for_test(fmt::format(R"({{"proxy":{{"ads_host":"127.0.0.1:{}"}}}})", ip->port));
        auto sp = test::free_port();
        socks = test::spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(sp)});
        socks->stop_line_capture();
        test::wait_port(sp);
        link = fmt::format("socks5://127.0.0.1:{}", sp);
        // Chosen once, for both the bare configuration and the command's arguments. All cores
        // therefore listen on the same port, and one must be gone before the next starts.
        port = test::free_port();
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

void BM_BareCoreStartup(benchmark::State& state) {
    auto& s = setup();
    const std::string core = (test::proxy_resources() / "core/xray").string();
    for (auto _ : state) {
        auto c = test::spawn({core, "run", "-c", s.config_path});
        if (!test::wait_line(*c, "started")) state.SkipWithError("core not ready");
        c.reset();  // stopped and reaped, as the test does after its query
    }
}

std::size_t keep_body(char* p, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    return size * n;
}

// One GET of the IP service through the HTTP proxy on the port, as the test's query does it.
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

// Here the stop at the end of each pass is inside the measured loop, whereas the command's figure
// ends with its answer. Keep that in mind when comparing the two.
void BM_ByHandStartRequestStop(benchmark::State& state) {
    auto& s = setup();
    const std::string core = (test::proxy_resources() / "core/xray").string();
    for (auto _ : state) {
        auto c = test::spawn({core, "run", "-c", s.config_path});
        if (!test::wait_line(*c, "started")) state.SkipWithError("core not ready");
        c->stop_line_capture();
        if (!one_request(s.port, s.ip->port)) state.SkipWithError("request failed");
        c.reset();  // stopped and reaped
    }
}

void BM_TestProxyCallToAnswer(benchmark::State& state) {
    auto& s = setup();
    const std::string args =
        nlohmann::json{{"proxy", s.link}, {"options", {{"port", s.port}, {"kill", true}}}}.dump();
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        auto r = test::call("test_proxy", args);
        // This interval is what the benchmark reports, by way of UseManualTime at the
        // registration; the checks and the wait below stay out of it.
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        // The call can succeed and still carry a failed test in its payload, so the code inside is
        // checked as well. The search expects JSON without a blank after the colon.
        if (!r.ok || r.payload.find("\"code\":200") == std::string::npos) state.SkipWithError(r.payload.c_str());
        // The next pass uses the same port, so it must not begin before this core has let go of
        // it.
        proxy::core_processes().await_stops(s.port);  // the stop after the answer, outside the figure
    }
}

BENCHMARK(BM_BareCoreStartup)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_ByHandStartRequestStop)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_TestProxyCallToAnswer)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
