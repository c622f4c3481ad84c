// The machine-wide sweep and the paths of test_proxy that run it. These end every process of the
// tests' core program on the machine, so they run alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/core_processes.hpp"
#include "command/proxy/proxy_commands.hpp"
#include "core/settings.hpp"
#include "peers.hpp"
#include "platform/procfs.hpp"
#include "testkit.hpp"

namespace tolvany::test {
namespace {

std::vector<platform::ProcessInfo> procs() {
    auto r = platform::list_processes();
    return r.ok() ? std::move(r).value() : std::vector<platform::ProcessInfo>{};
}

namespace fs = std::filesystem;
using J = nlohmann::json;
using Clock = std::chrono::steady_clock;

// Alive and not a zombie.
bool running(pid_t pid) {
    auto all = platform::list_processes();
    if (!all) return false;
    for (const auto& p : *all)
        if (p.pid == pid) return true;
    return false;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    for (const auto& p : procs())
        if (p.ppid == pid) out.push_back(p.pid);
    return out;
}

void write_script(const fs::path& path, const std::string& body) {
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all);
}

J test_proxy(const std::string& link, const std::string& options) {
    auto r = call("test_proxy", J{{"proxy", link}, {"options", J::parse(options)}}.dump());
    if (!r.ok) return J{{"rejected", r.payload}};
    return J::parse(r.payload);
}

class Sweep : public ::testing::Test {
protected:
    TempDir dir, tmp;
    std::unique_ptr<IpPeer> ip;
    void SetUp() override {
        fs::permissions(proxy_resources() / "core/xray", fs::perms::owner_exec, fs::perm_options::add);
        ::setenv("TOLVANY_RESOURCES", proxy_resources().c_str(), 1);
        ::setenv("TMPDIR", tmp.str().c_str(), 1);
        ip = std::make_unique<IpPeer>();
        auto host = fmt::format("127.0.0.1:{}", ip->port);
        load_settings_for_test(fmt::format(R"({{"proxy":{{"ads_host":"{0}","echo_host":"{0}"}}}})", host));
    }
    void TearDown() override {
        cleanup_core_processes();
        ::setenv("TOLVANY_RESOURCES", proxy_resources().c_str(), 1);
        ::unsetenv("TMPDIR");  // its folder goes with the fixture
    }
    // A resource folder whose core is the given script.
    fs::path fake_core(const std::string& body) {
        fs::create_directories(dir / "res/core");
        write_script(dir / "res/core/xray", body);
        ::setenv("TOLVANY_RESOURCES", (dir / "res").c_str(), 1);
        return dir / "res/core/xray";
    }
    // The program's own core started by hand on a configuration for `port`, as a run before this one
    // may have left it; running once it is ready.
    ChildPtr stray_core(std::uint16_t port) {
        std::string cfg = (dir / fmt::format("stray-{}.json", port)).string();
        std::ofstream(cfg) << fmt::format(
            R"({{"inbounds":[{{"port":{},"listen":"127.0.0.1","protocol":"http"}}],"outbounds":[{{"protocol":"freedom"}}]}})",
            port);
        auto c = spawn({(proxy_resources() / "core/xray").string(), "run", "-c", cfg});
        EXPECT_TRUE(wait_line(*c, "started"));
        c->stop_line_capture();
        EXPECT_TRUE(wait_port(port));
        return c;
    }
    std::uint16_t socks_server(std::vector<ChildPtr>& keep) {
        auto port = free_port();
        keep.push_back(spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port)}));
        keep.back()->stop_line_capture();
        EXPECT_TRUE(wait_port(port));
        return port;
    }
};

TEST_F(Sweep, EndsTheOwnCoresTreesAndNothingElse) {
    // Another program's "xray" (a different executable of that name) and an unrelated process.
    write_script(dir / "xray", "sleep 300 &\nsleep 300\n");
    write_script(dir / "xray-decoy", "sleep 300\n");
    auto foreign = spawn({(dir / "xray").string()});
    auto decoy = spawn({(dir / "xray-decoy").string()});
    // A core left by an earlier run: the program's own core, not in the table.
    auto stray = stray_core(free_port());
    // A core kept by the table is ended too; its entry stays until the port is used again.
    std::vector<ChildPtr> keep;
    auto socks = socks_server(keep);
    auto kept = test_proxy(fmt::format("socks5://127.0.0.1:{}", socks),
                           fmt::format(R"({{"kill":false,"port":{}}})", free_port()));
    ASSERT_EQ(kept.value("code", 0), 200) << kept.dump();
    auto deadline = Clock::now() + std::chrono::seconds(60);
    while (children_of(foreign->pid()).size() < 2 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto foreign_below = children_of(foreign->pid());
    ASSERT_EQ(foreign_below.size(), 2u);
    auto core_below = children_of(kept["pid"].get<pid_t>());
    ASSERT_EQ(core_below.size(), 1u);  // v2ray under the stand-in
    auto stray_below = children_of(stray->pid());
    ASSERT_EQ(stray_below.size(), 1u);

    auto r = call("cleanup_system_xray");
    EXPECT_EQ(r.payload, "null");
    // Gone by the time the command answers.
    for (pid_t pid : {kept["pid"].get<pid_t>(), core_below[0], stray->pid(), stray_below[0]})
        EXPECT_FALSE(running(pid)) << pid;
    for (pid_t pid : {foreign->pid(), foreign_below[0], foreign_below[1], decoy->pid()}) EXPECT_TRUE(running(pid)) << pid;
    EXPECT_EQ(proxy::core_processes().size(), 1u);

    // The next test of that port finds the entry's core exited and starts afresh.
    auto again = test_proxy(fmt::format("socks5://127.0.0.1:{}", socks),
                            fmt::format(R"({{"port":{}}})", kept["http_port"].get<int>()));
    ASSERT_EQ(again.value("code", 0), 200) << again.dump();
    EXPECT_NE(again["pid"], kept["pid"]);
    EXPECT_EQ(proxy::core_processes().size(), 0u);
    EXPECT_EQ(call("cleanup_system_xray").payload, "null");  // nothing of ours left to end
    EXPECT_TRUE(running(foreign->pid()));
}

TEST_F(Sweep, FailedStartEndsStrayCoresButSparesTheTableAndOtherPrograms) {
    write_script(dir / "xray", "sleep 300\n");
    auto foreign = spawn({(dir / "xray").string()});
    auto stray = stray_core(free_port());
    std::vector<ChildPtr> keep;
    auto socks = socks_server(keep);
    auto link = fmt::format("socks5://127.0.0.1:{}", socks);
    auto kept = test_proxy(link, fmt::format(R"({{"kill":false,"port":{}}})", free_port()));
    ASSERT_EQ(kept.value("code", 0), 200) << kept.dump();

    // No time: the core's first line is its version, not a ready line, so the start fails.
    auto r = test_proxy(link, fmt::format(R"({{"port":{},"timeout_secs":0}})", free_port()));
    ASSERT_EQ(r.value("code", 0), 6003) << r.dump();
    EXPECT_FALSE(running(r["pid"].get<pid_t>()));
    EXPECT_FALSE(running(stray->pid()));
    EXPECT_TRUE(running(kept["pid"].get<pid_t>()));
    EXPECT_TRUE(running(foreign->pid()));
    auto probe = call("check_proxy_status", fmt::format(R"({{"port":{}}})", kept["http_port"].get<int>()));
    EXPECT_EQ(probe.payload, "true");
}

TEST_F(Sweep, AnswerDoesNotWaitForTheCoreToStop) {
    // A core that takes a while to end once killed (1 GB of memory to tear down, long enough on a
    // loaded machine). The answer arrives while it is still being stopped; it ends a moment later.
    fake_core("exec python3 -c \"b = b'x' * (1 << 30); print('started', flush=True); import time; time.sleep(300)\"\n");
    auto r = test_proxy("http://127.0.0.1:9", R"({"channel":"abc","timeout_secs":60})");
    const bool still_there = ::kill(r.value("pid", 0), 0) == 0;  // alive, or ended and not yet reaped
    ASSERT_EQ(r.value("code", 0), 303) << r.dump();
    EXPECT_TRUE(still_there);
    EXPECT_EQ(proxy::core_processes().size(), 0u);
    auto deadline = Clock::now() + std::chrono::seconds(30);
    while (running(r["pid"].get<pid_t>()) && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(running(r["pid"].get<pid_t>()));
}

TEST_F(Sweep, CoreThatRefusesItsConfigurationEndsTheWaitAtOnce) {
    // A core that exits before it is ready: the answer comes well before the limit.
    fake_core("echo 'config refused' >&2\nexit 1\n");
    auto start = Clock::now();
    auto r = test_proxy("http://127.0.0.1:9", R"({"timeout_secs":120})");
    auto took = Clock::now() - start;
    ASSERT_EQ(r.value("code", 0), 6003) << r.dump();
    EXPECT_EQ(r["msg"], "xray核心启动超时，已清理相关进程");
    EXPECT_EQ(r["core"], "xray");
    EXPECT_TRUE(r.contains("http_port") && r.contains("pid"));
    EXPECT_LT(took, std::chrono::seconds(100));
    EXPECT_FALSE(fs::exists(tmp / "quorvane_xray_config" / fmt::format("{}.json", r["http_port"].get<int>())));
    EXPECT_EQ(proxy::core_processes().size(), 0u);
}

TEST_F(Sweep, SilentCoreTimesOutAndIsSwept) {
    fake_core("echo \"$$\" > \"$(dirname \"$3\")/../pid\"\nsleep 300 &\nwait\n");
    auto start = Clock::now();
    auto r = test_proxy("http://127.0.0.1:9", R"({"timeout_secs":1})");
    auto took = Clock::now() - start;
    ASSERT_EQ(r.value("code", 0), 6003) << r.dump();
    EXPECT_GE(took, std::chrono::seconds(1));
    EXPECT_LT(took, std::chrono::seconds(12));  // the limit given, not the 15 s default
    EXPECT_FALSE(running(r["pid"].get<pid_t>()));
}

TEST_F(Sweep, ReadyLineOfEitherFormIsAccepted) {
    struct Case {
        const char* output;  // what the core writes before it runs v2ray quietly
        int timeout_secs;
        bool ready;
    } cases[] = {
        {"booting\n2026/01/01 [Warning] core: Xray 1.8.4 up\n", 15, true},
        {"booting\nProxy STARTED on port\n", 15, true},
        {"[warning] core: xray 1.8.4 up\n", 1, false},  // the first form is case-sensitive
        {"[Warning] core: Xray 1.8.4 started\n", 0, true},  // no time: the first line still counts
        {"booting\n[Warning] core: Xray 1.8.4 started\n", 0, false},  // ... and only the first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        std::vector<ChildPtr> keep;
        auto socks = socks_server(keep);
        fake_core(fmt::format("printf '{}'\nexec /usr/bin/v2ray -config \"$3\" > /dev/null\n", c.output));
        auto r = test_proxy(fmt::format("socks5://127.0.0.1:{}", socks),
                            fmt::format(R"({{"port":{},"timeout_secs":{}}})", free_port(), c.timeout_secs));
        ASSERT_TRUE(r.contains("code")) << r.dump();
        // Ready at once; the query may still race v2ray's listener, so only the code 6003 tells.
        EXPECT_EQ(r["code"] != 6003, c.ready) << r.dump();
    }
}

TEST_F(Sweep, BusyPortIsSweptThenRefused) {
    std::uint16_t port = 0;
    int fd = bind_loopback(1, &port);
    auto start = Clock::now();
    auto r = test_proxy("http://127.0.0.1:9", fmt::format(R"({{"port":{}}})", port));
    EXPECT_EQ(r["rejected"], fmt::format("端口 {} 仍被占用，无法启动xray", port));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
    ::close(fd);
}

TEST_F(Sweep, PortHeldByAStrayCoreIsFreedForTheNewOne) {
    std::vector<ChildPtr> keep;
    auto socks = socks_server(keep);
    auto port = free_port();
    auto stray = stray_core(port);  // a core left over from an earlier run, on the same port
    auto r = test_proxy(fmt::format("socks5://127.0.0.1:{}", socks), fmt::format(R"({{"port":{}}})", port));
    ASSERT_EQ(r.value("code", 0), 200) << r.dump();
    EXPECT_EQ(r["http_port"], port);
    EXPECT_TRUE(stray->exited());
}

TEST_F(Sweep, CoreThatCannotBeStartedIsRetriedOnce) {
    auto core = fake_core("exit 0\n");
    fs::permissions(core, fs::perms::owner_read | fs::perms::owner_write);  // not executable
    auto start = Clock::now();
    auto r = test_proxy("http://127.0.0.1:9", "null");
    EXPECT_EQ(r["rejected"], "启动xray失败 (重试后): Permission denied (os error 13) (原始错误: Permission denied (os error 13))");
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(500));
}

}  // namespace
}  // namespace tolvany::test
