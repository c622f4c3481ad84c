// The DevTools probes against stand-in endpoints (tests/peers/devtools/server.js): each failure
// kind, the target list's decoding, the time limit and the bypass of a system-wide proxy.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/browser/devtools.hpp"
#include "node_peer.hpp"
#include "peers.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using nlohmann::json;
using test::NodePeer;

class Probes : public ::testing::Test {
protected:
    static void SetUpTestSuite() { peer_ = new NodePeer("devtools/server.js", {}); }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    static int port(const char* mode) { return peer_->port(mode); }
    static Reply health(int p) { return test::call("check_cdp_health", json{{"debuggingPort", p}}.dump(), std::chrono::seconds(60)); }
    static Reply pages(int p) { return test::call("get_chrome_pages", json{{"debuggingPort", p}}.dump(), std::chrono::seconds(60)); }
    static NodePeer* peer_;
};
NodePeer* Probes::peer_ = nullptr;

TEST_F(Probes, HealthAnswers) {
    struct Case {
        const char* mode;
        bool ok;
        std::string text;  // {p}: the port
    } cases[] = {
        {"ok", true, R"(CDP端口{p}健康检查成功: {"Browser":"Chrome/999.0.0.0","Protocol-Version":"1.3"})"},
        {"status502", false,
         "CDP端口{p}返回502错误，这通常是由于全局代理（如Clash）与Chrome CDP服务冲突导致的。请关闭全局代理后重试。"
         "端口状态: 端口{p}被占用且可连接"},
        {"status503", false, "CDP端口{p}返回503错误，CDP服务暂时不可用，端口状态: 端口{p}被占用且可连接"},
        {"status404", false, "CDP端口{p}健康检查失败，状态码: 404 Not Found，端口状态: 端口{p}被占用且可连接"},
    };
    for (const auto& c : cases) {
        int p = port(c.mode);
        auto want = c.text;
        for (auto at = want.find("{p}"); at != std::string::npos; at = want.find("{p}"))
            want.replace(at, 3, std::to_string(p));
        auto r = health(p);
        EXPECT_EQ(r.ok, c.ok) << c.mode;
        EXPECT_EQ(c.ok ? json::parse(r.payload).get<std::string>() : r.payload, want) << c.mode;
    }
}

TEST_F(Probes, PageListAnswers) {
    int ok = port("ok");
    auto r = pages(ok);
    ASSERT_TRUE(r.ok) << r.payload;
    // Every record with its five members in this order; the service worker's address is null.
    auto want = fmt::format(
        R"([{{"id":"PAGE1","title":"Room","type":"page","url":"https://www.tiktok.test/@a/live",)"
        R"("webSocketDebuggerUrl":"ws://127.0.0.1:{}/devtools/page/PAGE1"}},)"
        R"({{"id":"SW1","title":"Service Worker","type":"service_worker","url":"https://www.tiktok.test/sw.js",)"
        R"("webSocketDebuggerUrl":null}}])",
        ok);
    EXPECT_EQ(r.payload, want);

    auto empty = pages(port("empty"));
    ASSERT_TRUE(empty.ok) << empty.payload;
    EXPECT_EQ(empty.payload, "[]");

    struct Case {
        const char* mode;
        std::string starts;
    } failures[] = {
        {"status502", "HTTP请求失败，状态码: 502 Bad Gateway"},
        {"status404", "HTTP请求失败，状态码: 404 Not Found"},
        {"badjson", "解析页面JSON失败: "},
        {"duplicate", "解析页面JSON失败: duplicate field `id`"},
        {"missing", "解析页面JSON失败: missing field `url`"},
        {"huge", "解析页面JSON失败: response body exceeds 8 MiB"},
    };
    for (const auto& c : failures) {
        auto f = pages(port(c.mode));
        EXPECT_FALSE(f.ok) << c.mode;
        EXPECT_EQ(f.payload.rfind(c.starts, 0), 0u) << c.mode << ": " << f.payload;
    }
}

TEST(ChromePages, DecodeTable) {
    struct Case {
        const char* body;
        std::optional<std::string> error;  // prefix; nullopt: decodes
    } cases[] = {
        {R"([{"id":"a","title":"t","type":"page","url":"u","webSocketDebuggerUrl":null}])", std::nullopt},
        {R"([{"id":"a","title":"t","type":"page","url":"u","x":1,"x":2}])", std::nullopt},
        {R"([{"id":"a","title":"t","type":"page","url":"u","webSocketDebuggerUrl":"w","webSocketDebuggerUrl":"v"}])",
         "duplicate field `webSocketDebuggerUrl`"},
        {R"([{"id":"a","title":"t","type":"page","url":"u","webSocketDebuggerUrl":5}])", "invalid type: integer `5`"},
        {R"([{"id":1,"title":"t","type":"page","url":"u"}])", "invalid type: integer `1`"},
        {R"({"id":"a"})", "invalid type: map, expected a sequence"},
        {R"([{"title":"t","type":"page","url":"u"}])", "missing field `id`"},
        {"", "[json.exception.parse_error"},
    };
    for (const auto& c : cases) {
        auto r = browser::decode_chrome_pages(c.body);
        EXPECT_EQ(r.ok(), !c.error) << c.body << (r.ok() ? "" : ": " + r.error());
        if (c.error && !r.ok()) {
            EXPECT_EQ(r.error().rfind(*c.error, 0), 0u) << c.body << ": " << r.error();
        }
    }
}

TEST_F(Probes, AnEndpointThatNeverAnswersCannotHoldTheProbes) {
    int never = port("never");
    auto h = health(never);
    ASSERT_FALSE(h.ok);
    EXPECT_EQ(h.payload.rfind(fmt::format("CDP端口{}健康检查失败: ", never), 0), 0u) << h.payload;
    EXPECT_NE(h.payload.find("timed out"), std::string::npos) << h.payload;
    EXPECT_NE(h.payload.find(fmt::format("，端口状态: 端口{}被占用且可连接", never)), std::string::npos) << h.payload;

    auto p = pages(never);
    ASSERT_FALSE(p.ok);
    EXPECT_EQ(p.payload.rfind("请求Chrome调试接口失败: ", 0), 0u) << p.payload;
    EXPECT_NE(p.payload.find("timed out"), std::string::npos) << p.payload;
}

TEST_F(Probes, ASystemWideProxyIsNotAsked) {
    // The proxy of the environment answers 502 to everything, as a global proxy that cannot reach
    // the browser does; the probes go around it.
    auto proxy = fmt::format("http://127.0.0.1:{}", port("status502"));
    for (const char* name : {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"}) ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    auto h = health(port("ok"));
    EXPECT_TRUE(h.ok) << h.payload;
    auto p = pages(port("ok"));
    EXPECT_TRUE(p.ok) << p.payload;
}

TEST(PortStatus, FreeTakenAndUnreachable) {
    // Free: nothing listens.
    auto free_port = test::free_port();
    auto r = test::call("check_port_status", json{{"port", free_port}}.dump());
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json::parse(r.payload), fmt::format("端口{}未被占用", free_port));

    // Taken and reachable: a listener.
    std::uint16_t listening = 0;
    int l = test::bind_loopback(8, &listening);
    ASSERT_GE(l, 0);
    r = test::call("check_port_status", json{{"port", listening}}.dump());
    EXPECT_EQ(json::parse(r.payload), fmt::format("端口{}被占用且可连接", listening));

    // Taken but unreachable: bound, never listening.
    std::uint16_t bound = 0;
    int b = test::bind_loopback(0, &bound);
    ASSERT_GE(b, 0);
    r = test::call("check_port_status", json{{"port", bound}}.dump());
    EXPECT_EQ(json::parse(r.payload), fmt::format("端口{}被占用但无法连接", bound));

    // Health of a free port: the request fails, carrying that same port status.
    auto h = test::call("check_cdp_health", json{{"debuggingPort", free_port}}.dump());
    ASSERT_FALSE(h.ok);
    EXPECT_EQ(h.payload.rfind(fmt::format("CDP端口{}健康检查失败: ", free_port), 0), 0u) << h.payload;
    EXPECT_NE(h.payload.find(fmt::format("，端口状态: 端口{}未被占用", free_port)), std::string::npos) << h.payload;
    ::close(l);
    ::close(b);
}

TEST(PortStatus, DefaultPorts) {
    // Without a port (or with null) the bodies' own defaults apply: 26336 for the health check.
    for (const char* args : {"{}", R"({"debuggingPort": null})"}) {
        auto h = test::call("check_cdp_health", args);
        ASSERT_FALSE(h.ok) << args;  // no browser uses 26336
        EXPECT_EQ(h.payload.rfind("CDP端口26336", 0), 0u) << h.payload;
    }
    EXPECT_EQ(browser::kPagesDefaultPort, 26333);
}

}  // namespace
}  // namespace tolvany
