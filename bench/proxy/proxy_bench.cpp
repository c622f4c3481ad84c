// Proxy test call-to-answer against the bare core start-up, on the same configuration.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/core_config.hpp"
#include "core/settings.hpp"
#include "peers.hpp"
#include "testkit.hpp"

namespace {

using namespace tolvany;
namespace fs = std::filesystem;

struct Setup {
    test::TempDir dir;
    std::unique_ptr<test::IpPeer> ip;
    test::ChildPtr socks;
    std::string link;
    std::uint16_t port;
    std::string config_path;
    Setup() {
        if (!std::getenv("TOLVANY_SOURCE_DIR")) ::setenv("TOLVANY_SOURCE_DIR", TOLVANY_SOURCE_DIR_DEFAULT, 1);
        ::setenv("TOLVANY_RESOURCES", test::proxy_resources().c_str(), 1);
        ip = std::make_unique<test::IpPeer>();
        load_settings_for_test(fmt::format(R"({{"proxy":{{"ads_host":"127.0.0.1:{}"}}}})", ip->port));
        auto sp = test::free_port();
        socks = test::spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(sp)});
        socks->stop_line_capture();
        test::wait_port(sp);
        link = fmt::format("socks5://127.0.0.1:{}", sp);
        port = test::free_port();
        config_path = (dir / "bare.json").string();
        auto text = proxy::build_core_config(port, link);
        std::ofstream(config_path) << text.value();
    }
};

Setup& setup() {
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

void BM_TestProxyCallToAnswer(benchmark::State& state) {
    auto& s = setup();
    const std::string args =
        nlohmann::json{{"proxy", s.link}, {"options", {{"port", s.port}, {"kill", true}}}}.dump();
    for (auto _ : state) {
        auto r = test::call("test_proxy", args);
        if (!r.ok || r.payload.find("\"code\":200") == std::string::npos) state.SkipWithError(r.payload.c_str());
    }
}

BENCHMARK(BM_BareCoreStartup)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_TestProxyCallToAnswer)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
