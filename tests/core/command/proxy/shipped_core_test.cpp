// The proxy core that the normal build puts beside the program (<build>/resources/core/xray): a
// share link tested through it reaches the IP service, and the launcher leaves no v2ray behind.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "core/settings.hpp"
#include "peers.hpp"
#include "platform/procfs.hpp"
#include "testkit.hpp"

namespace tolvany::test {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

fs::path shipped_resources() { return TOLVANY_SHIPPED_RESOURCES; }
fs::path shipped_core() { return shipped_resources() / "core" / "xray"; }

// Signal 0 only asks whether the process exists. One that has ended but is not yet reaped still
// counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Polls for about 10 s (500 times 20 ms), which leaves time for the process to be reaped as well
// as to end.
bool gone(pid_t pid) {
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !alive(pid);
}

// The v2ray that the launcher `pid` runs (0 while there is none).
pid_t v2ray_of(pid_t pid) {
    // Polls because the child shows up under the name v2ray only once it has been started and runs
    // that program. A failed process listing just costs one round.
    for (int i = 0; i < 500; ++i) {
        auto all = platform::list_processes();
        if (all)
            for (const auto& p : *all)
                if (p.ppid == pid && p.name == "v2ray") return p.pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return 0;
}

// A core configuration with one HTTP inbound on `port` and a direct outbound.
std::string direct_config(const fs::path& dir, std::uint16_t port) {
    auto path = dir / "core.json";
    // In the format string doubled braces come out as single ones; the lone {} takes the port. The
    // stream closes with the statement, so the file is complete before a core reads it.
    std::ofstream(path) << fmt::format(
        R"({{"log":{{"loglevel":"warning"}},"inbounds":[{{"port":{},"listen":"127.0.0.1","protocol":"http"}}],)"
        R"("outbounds":[{{"protocol":"freedom"}}]}})",
        port);
    return path.string();
}

TEST(ShippedCore, IsAnExecutableBesideTheProgram) {
    struct stat st{};
    // Asserted rather than expected, since the checks below read `st`. stat follows symbolic
    // links, so a link to a regular file passes too.
    ASSERT_EQ(::stat(shipped_core().c_str(), &st), 0) << shipped_core();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
    // beside the program that resource_dir() serves it to
    EXPECT_EQ(shipped_core().parent_path().parent_path().parent_path(), shipped_resources().parent_path());
}

TEST(ShippedCore, CarriesATestedLinkToTheIpService) {
    // Declared first and so destroyed last, after the servers whose files lie in it.
    TempDir tmp;
    ::setenv("TOLVANY_RESOURCES", shipped_resources().c_str(), 1);
    ::setenv("TMPDIR", tmp.str().c_str(), 1);
    TestCa ca(tmp.path());
    IpPeer ip;
    Servers servers(tmp.path(), ca);
    auto host = fmt::format("127.0.0.1:{}", ip.port);
    // Both hosts point at the local peer, so the test's queries stay on this machine.
    load_settings_for_test(fmt::format(R"({{"proxy":{{"ads_host":"{0}","ipinfo_host":"{0}"}}}})", host));
    const std::uint16_t port = free_port();
    auto link = fmt::format("socks5://127.0.0.1:{}", servers.port.microsocks);
    auto r = call("test_proxy", J{{"proxy", link}, {"options", {{"port", port}, {"channel", "ipinfo"}}}}.dump());
    ASSERT_TRUE(r.ok) << r.payload;
    auto a = J::parse(r.payload);
    EXPECT_EQ(a.value("code", 0), 200) << a.dump();
    // The source address given to microsocks in Servers; seeing it here shows that the request
    // went through the link and not directly.
    EXPECT_EQ(a["data"]["ip"], "127.0.0.22");
    EXPECT_TRUE(gone(a["pid"].get<int>()));
    ::unsetenv("TOLVANY_RESOURCES");
}

TEST(ShippedCore, RefusesAnotherCommandLineWithItsUsage) {
    for (const auto& args : {std::vector<std::string>{}, {"run"}, {"run", "-config", "x"}, {"version"}, {"run", "-c", "a", "b"}}) {
        std::vector<std::string> argv{shipped_core().string()};
        argv.insert(argv.end(), args.begin(), args.end());
        SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
        auto c = spawn(argv);
        const int status = c->wait();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

TEST(ShippedCore, PassesOnTheCoresOutputAndStatusForABadConfiguration) {
    TempDir tmp;
    std::ofstream(tmp / "bad.json") << "{ not json";
    auto c = spawn({shipped_core().string(), "run", "-c", (tmp / "bad.json").string()});
    std::string out, line;
    while (c->next_line(line, std::chrono::seconds(30)) == platform::Child::Line::line) out += line + "\n";
    // Output is read to its end before this, so `out` holds what the core printed up to its exit.
    const int status = c->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << status;
    EXPECT_NE(out.find("V2Ray"), std::string::npos) << out;  // v2ray's own output, not swallowed
}

TEST(ShippedCore, LeavesNoV2rayWhenTheLauncherAloneIsStoppedOrKilled) {
    // SIGKILL cannot be caught, so in that round the launcher has no chance to stop v2ray itself.
    for (int sig : {SIGTERM, SIGINT, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        TempDir tmp;
        const std::uint16_t port = free_port();
        auto c = spawn({shipped_core().string(), "run", "-c", direct_config(tmp.path(), port)});
        ASSERT_TRUE(wait_line(*c, "started"));
        // Looked up while the launcher still runs: once it is dead, v2ray has another parent and
        // the search by parent pid finds nothing.
        const pid_t v2ray = v2ray_of(c->pid());
        // A pid of 0 would make kill() address the test's own process group, and gone() could not
        // succeed.
        ASSERT_NE(v2ray, 0);
        ASSERT_TRUE(wait_port(port));
        ::kill(c->pid(), sig);  // the launcher only, not its group
        EXPECT_TRUE(gone(v2ray));
        c->wait();
    }
}

}  // namespace
}  // namespace tolvany::test
