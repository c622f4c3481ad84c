// The browser commands against Debian's chromium on a private X display: the start behind a proxy
// port, the probes, the DevTools socket's origin rule, and the listing and ending of the program's
// own browsers only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/browser/browsers.hpp"
#include "peers.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr int kPort = 26338;  // the Chromium row's debugging port

// The status line of a websocket handshake on `path` of the debugging port, sent with `origin`.
std::string handshake_status(const std::string& path, const std::string& origin) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return "no connection";
    }
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    auto req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: {}\r\n\r\n",
        path, kPort, origin);
    (void)!::write(fd, req.data(), req.size());
    std::string got;
    char buf[512];
    while (got.find("\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return got.substr(0, got.find("\r\n"));
}

class Chromium : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("XDG_DATA_HOME", data_.str().c_str(), 1);
        // A display of our own; the browser inherits it.
        int display = 300 + ::getpid() % 600;
        xvfb_ = test::spawn({"/usr/bin/Xvfb", fmt::format(":{}", display), "-screen", "0", "1024x700x24", "-nolisten", "tcp"});
        auto sock = fmt::format("/tmp/.X11-unix/X{}", display);
        for (auto end = std::chrono::steady_clock::now() + 30s; !std::filesystem::exists(sock) && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(20ms);
        ASSERT_TRUE(std::filesystem::exists(sock)) << "Xvfb did not come up";
        ::setenv("DISPLAY", fmt::format(":{}", display).c_str(), 1);
        ASSERT_TRUE(test::free_port() != 0);
    }
    void TearDown() override {
        (void)test::call("kill_chrome_processes");
        foreign_.reset();
        xvfb_.reset();
    }

    // Starts the browser through the command; its pid.
    pid_t start(const std::string& url = "") {
        json args{{"proxyPort", test::free_port()}};
        if (!url.empty()) args["url"] = url;
        auto r = test::call("start_chrome_with_proxy", args.dump());
        EXPECT_TRUE(r.ok) << r.payload;
        auto text = r.ok ? json::parse(r.payload).get<std::string>() : std::string();
        auto pid_at = text.find("PID: ");
        EXPECT_EQ(text.rfind("Chromium启动成功，PID: ", 0), 0u) << text;
        EXPECT_NE(text.find(fmt::format("，调试端口: {}，打开页面: {}", kPort, url.empty() ? "about:blank" : url)),
                  std::string::npos)
            << text;
        return pid_at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(text.substr(pid_at + 5)));
    }

    // Waits until the health check succeeds; its last reply.
    Reply healthy() {
        Reply r;
        for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
            r = test::call("check_cdp_health", json{{"debuggingPort", kPort}}.dump());
            if (r.ok) break;
            std::this_thread::sleep_for(200ms);
        }
        return r;
    }

    test::TempDir data_;
    test::ChildPtr xvfb_;
    test::ChildPtr foreign_;
};

TEST_F(Chromium, StartProbeAndOriginRule) {
    pid_t pid = start();
    ASSERT_GT(pid, 0);
    EXPECT_NE(test::proc_stat_field(pid, 2), ::getpid()) << "the browser is no child of ours";
    EXPECT_NE(test::proc_stat_field(pid, 4), ::getsid(0)) << "the browser runs in a session of its own";

    auto h = healthy();
    ASSERT_TRUE(h.ok) << h.payload;
    auto health = json::parse(h.payload).get<std::string>();
    EXPECT_EQ(health.rfind(fmt::format("CDP端口{}健康检查成功: ", kPort), 0), 0u) << health;
    EXPECT_NE(health.find("\"Protocol-Version\""), std::string::npos) << health;

    auto status = test::call("check_port_status", json{{"port", kPort}}.dump());
    EXPECT_EQ(json::parse(status.payload), fmt::format("端口{}被占用且可连接", kPort));

    // The start page's target, with its socket address.
    std::string ws;
    for (auto end = std::chrono::steady_clock::now() + 30s; ws.empty() && std::chrono::steady_clock::now() < end;) {
        auto r = test::call("get_chrome_pages", json{{"debuggingPort", kPort}}.dump());
        ASSERT_TRUE(r.ok) << r.payload;
        for (const auto& p : json::parse(r.payload)) {
            ASSERT_EQ(p.size(), 5u) << p.dump();
            if (p["type"] == "page" && p["url"] == "about:blank" && p["webSocketDebuggerUrl"].is_string())
                ws = p["webSocketDebuggerUrl"];
        }
        if (ws.empty()) std::this_thread::sleep_for(200ms);
    }
    ASSERT_FALSE(ws.empty());
    auto path = ws.substr(ws.find("/devtools/"));

    // The program's page scheme may open the socket; a page shown in the browser may not. (The
    // endpoint's own origin, whose pages the browser serves itself, is let in by the browser.)
    EXPECT_EQ(handshake_status(path, "app://localhost").substr(0, 12), "HTTP/1.1 101") << path;
    for (const char* origin : {"https://www.tiktok.test", "http://127.0.0.1:8080", "app://localhost.test", "null"})
        EXPECT_EQ(handshake_status(path, origin).substr(0, 12), "HTTP/1.1 403") << origin;
}

TEST_F(Chromium, OnlyOurOwnBrowsersAreListedAndEnded) {
    // A browser the host opened himself, on a profile of his own.
    test::TempDir own;
    std::vector<std::string> argv = {"/usr/bin/chromium", "--user-data-dir=" + own.str(), "--headless=new",
                                     "--no-first-run", "about:blank"};
    if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
    foreign_ = test::spawn(argv);
    pid_t foreign = foreign_->pid();

    pid_t pid = start();
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(healthy().ok);

    auto list = test::call("get_chrome_processes");
    ASSERT_TRUE(list.ok) << list.payload;
    auto lines = json::parse(list.payload);
    ASSERT_EQ(lines.size(), 1u) << list.payload;
    EXPECT_NE(lines[0].get<std::string>().find(fmt::format("\"{}\"", pid)), std::string::npos) << list.payload;
    EXPECT_EQ(list.payload.find(fmt::format("\"{}\"", foreign)), std::string::npos) << list.payload;

    auto killed = test::call("kill_chrome_processes");
    ASSERT_TRUE(killed.ok) << killed.payload;
    EXPECT_EQ(json::parse(killed.payload), "已终止1个Chrome相关进程");
    // Gone when the command answers, helpers included: nothing runs on the profile any more.
    EXPECT_FALSE(test::process_running(pid));
    auto after = browser::browsers_on_profiles(browser::own_profiles());
    ASSERT_TRUE(after.ok());
    EXPECT_TRUE(after->empty());
    EXPECT_TRUE(test::process_running(foreign)) << "the host's own browser was ended";

    // The profile is free at once: a new start on it comes up.
    pid_t again = start();
    ASSERT_GT(again, 0);
    auto h = healthy();
    EXPECT_TRUE(h.ok) << h.payload;
    EXPECT_TRUE(test::process_running(again));
    EXPECT_TRUE(test::process_running(foreign));
}

}  // namespace
}  // namespace tolvany
