// The websocket client against a `ws` server on loopback: headers of our own, every message kind,
// sends from another thread while one waits, and how a connection ends.
#include <gtest/gtest.h>

#include <thread>

#include "net/ws_client.hpp"
#include "platform/child.hpp"
#include "testkit.hpp"

namespace {

using namespace std::chrono_literals;
using tolvany::net::Clock;
using tolvany::net::WsClient;
using tolvany::net::WsMessage;
using Kind = WsMessage::Kind;

// Runs the server script as a child process for each test and talks to it in two ways: over the
// websocket, and through the lines the child prints.
class WsPeer : public ::testing::Test {
protected:
    void SetUp() override {
        auto script = (tolvany::test::source_dir() / "tests/core/net/ws_peer.js").string();
        auto child = tolvany::platform::Child::start({"/usr/bin/env", "node", script});
        ASSERT_TRUE(child.ok()) << child.error();
        peer = std::move(*child);
        std::string line;
        // The first line printed is the port. It is kept as text because it is only pasted into
        // addresses. A failed assertion here keeps the test body from running.
        ASSERT_EQ(peer->next_line(line, 30s), tolvany::platform::Child::Line::line);
        port = line;
    }

    // Returns nothing because the fatal assertions need a void function. A failure leaves this
    // helper but not the calling test, which goes on with an unopened client.
    void open(WsClient& ws, const std::string& target, const tolvany::net::HeaderList& headers = {}) {
        auto address = tolvany::net::parse_ws_url("ws://127.0.0.1:" + port + target);
        ASSERT_TRUE(address.ok()) << address.error();
        auto st = ws.open(*address, headers, soon());
        ASSERT_TRUE(st.ok()) << st.error();
    }

    // Computed anew at each use, so each operation has its own 30 s and not a share of one
    // deadline.
    static Clock::time_point soon() { return Clock::now() + 30s; }

    static WsMessage next(WsClient& ws) {
        auto m = ws.receive(soon());
        EXPECT_TRUE(m.ok()) << m.error();
        // A failed receive is recorded above and gives a default message, so the test goes on to
        // its comparisons instead of reading a value that is not there.
        return m.ok() ? *m : WsMessage{};
    }

    std::unique_ptr<tolvany::platform::Child> peer;
    std::string port;
};

TEST_F(WsPeer, CustomHeadersReachTheServerAndEveryDataKindEchoes) {
    WsClient ws;
    open(ws, "/echo?room=1", {{"X-Test", "abc"}});
    auto hello = next(ws);
    EXPECT_EQ(hello.kind, Kind::text);
    // The greeting repeats the X-Test value and the target with its query, so one message proves
    // that both reached the server.
    EXPECT_EQ(hello.data, "hello abc /echo?room=1");

    ASSERT_TRUE(ws.send_text("直播 text", soon()).ok());
    auto text = next(ws);
    EXPECT_EQ(text.kind, Kind::text);
    EXPECT_EQ(text.data, "直播 text");

    // The length is given because the data starts with a zero byte, where a plain literal would
    // end.
    const std::string bytes("\0\x01\xff\x80", 4);
    // 200000 is more than the 65535 that a 16-bit frame length can express. Both messages are sent
    // before either is read, so the echoes must also keep their order.
    std::string big(200000, 'x');
    ASSERT_TRUE(ws.send_binary(bytes, soon()).ok());
    ASSERT_TRUE(ws.send_binary(big, soon()).ok());
    auto binary = next(ws);
    EXPECT_EQ(binary.kind, Kind::binary);
    EXPECT_EQ(binary.data, bytes);
    EXPECT_EQ(next(ws).data.size(), big.size());
}

TEST_F(WsPeer, PingsAreAnsweredAndReportedWhenAskedFor) {
    WsClient ws({.report_control = true});
    open(ws, "/ping");
    // With control reports on, the ping itself comes first, then the text in which the server
    // confirms the answer that the client sent unasked.
    auto ping = next(ws);
    EXPECT_EQ(ping.kind, Kind::ping);
    EXPECT_EQ(ping.data, "p1");
    EXPECT_EQ(next(ws).data, "pong:p1");  // the server got the automatic answer

    WsClient quiet;
    open(quiet, "/ping");
    EXPECT_EQ(next(quiet).data, "pong:p1");  // answered, not reported

    WsClient echo({.report_control = true});
    open(echo, "/echo");
    (void)next(echo);
    ASSERT_TRUE(echo.send_ping("q", soon()).ok());
    auto pong = next(echo);
    EXPECT_EQ(pong.kind, Kind::pong);
    EXPECT_EQ(pong.data, "q");
}

TEST_F(WsPeer, SendFromAnotherThreadWhileOneWaits) {
    WsClient ws;
    open(ws, "/echo");
    (void)next(ws);
    // Written by the waiting thread and read only after join(), so it needs no lock.
    std::optional<WsMessage> got;
    std::thread waiter([&] {
        auto m = ws.receive(soon());
        if (m.ok()) got = *m;
    });
    // Gives the other thread time to be blocked in receive() before the send starts; sent earlier,
    // the message would not test the two at once.
    std::this_thread::sleep_for(100ms);
    auto sent = ws.send_text("later", soon());
    // Joined before any fatal assertion: returning with the thread still joinable would end the
    // process.
    waiter.join();
    ASSERT_TRUE(sent.ok()) << sent.error();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->data, "later");
}

TEST_F(WsPeer, HowTheConnectionEnds) {
    WsClient closed;
    open(closed, "/close");
    // A proper close arrives as a message with its code and reason. Only the receive after it
    // fails, and the connection does not count as abnormally ended.
    auto m = next(closed);
    EXPECT_EQ(m.kind, Kind::closed);
    EXPECT_EQ(m.close_code, 4001);
    EXPECT_EQ(m.data, "bye");
    EXPECT_FALSE(closed.receive(soon()).ok());
    EXPECT_FALSE(closed.ended_abnormally());

    WsClient dropped;
    open(dropped, "/drop");
    auto r = dropped.receive(soon());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "WebSocket protocol error: Connection reset without closing handshake");
    EXPECT_TRUE(dropped.ended_abnormally());

    WsClient waiting;
    open(waiting, "/echo");
    (void)next(waiting);
    // A receive that runs out of time ends the connection for good: the send below fails with the
    // same error although its own deadline is 30 s away.
    auto t = waiting.receive(Clock::now() + 200ms);
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error(), "Operation timed out");
    EXPECT_TRUE(waiting.timed_out());
    EXPECT_EQ(waiting.send_text("x", soon()).error(), "Operation timed out");
}

TEST_F(WsPeer, FramesThatFailTheConnectionSendTheirCloseCode) {
    struct Case {
        const char* hex;  // server frames, as they stand on the wire
        const char* error;
        // Bad text in a message is answered with 1007. A broken close frame gets 1002, even where
        // the fault is the text of its reason.
        const char* close;  // the close frame the server got back
    } cases[] = {
        {"8102c328", "WebSocket protocol error: UTF-8 encoding error", "closed 1007"},        // a broken sequence
        {"8103eda080", "WebSocket protocol error: UTF-8 encoding error", "closed 1007"},      // a surrogate
        {"0102e282" "8002acff", "WebSocket protocol error: UTF-8 encoding error", "closed 1007"},  // in fragments
        {"880103", "WebSocket protocol error: Invalid close sequence", "closed 1002"},      // a one-byte close
        {"880403e8c328", "WebSocket protocol error: UTF-8 encoding error", "closed 1002"},  // its reason
    };
    for (const auto& c : cases) {
        WsClient ws;
        open(ws, std::string("/raw?hex=") + c.hex);
        auto r = ws.receive(soon());
        ASSERT_FALSE(r.ok()) << c.hex;
        EXPECT_EQ(r.error(), c.error) << c.hex;
        EXPECT_TRUE(ws.ended_abnormally()) << c.hex;
        // The server prints the close code it received. The line must be taken in each round, or
        // the next case would compare with this one's.
        std::string line;
        ASSERT_EQ(peer->next_line(line, 30s), tolvany::platform::Child::Line::line) << c.hex;
        EXPECT_EQ(line, c.close) << c.hex;
    }
    // A character split across fragments is one character once joined; a close of two bytes is whole.
    WsClient ws;
    open(ws, "/raw?hex=0102e282" "8001ac" "880203e8");
    auto m = next(ws);
    EXPECT_EQ(m.kind, Kind::text);
    EXPECT_EQ(m.data, "\u20ac");
    auto closed = next(ws);
    EXPECT_EQ(closed.kind, Kind::closed);
    EXPECT_EQ(closed.close_code, 1000);
}

TEST(WsAddress, Parts) {
    struct Case {
        const char* url;
        bool ok;
        bool tls;
        const char* host;
        int port;
        const char* target;
    } cases[] = {
        {"wss://push.example.test/sub?x=1#f", true, true, "push.example.test", 443, "/sub?x=1"},
        {"ws://127.0.0.1:9222/devtools/browser/1", true, false, "127.0.0.1", 9222, "/devtools/browser/1"},
        {"WS://[::1]:8080", true, false, "::1", 8080, "/"},
        {"ws://h.test?q", true, false, "h.test", 80, "/?q"},
        {"http://h.test/", false},
        {"ws://h.test:65536/", false},
        {"ws://:80/", false},
        {"ws://user@h.test/", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto a = tolvany::net::parse_ws_url(c.url);
        ASSERT_EQ(a.ok(), c.ok);
        // The refused cases leave their last fields null, so they must not reach the comparisons
        // below.
        if (!c.ok) continue;
        EXPECT_EQ(a->tls, c.tls);
        EXPECT_EQ(a->host, c.host);
        EXPECT_EQ(a->port, c.port);
        EXPECT_EQ(a->target, c.target);
    }
}

TEST(WsAddress, UpgradeRequestKeepsOrderAndLetsCallersReplaceFields) {
    auto a = tolvany::net::parse_ws_url("ws://h.test:81/x");
    ASSERT_TRUE(a.ok());
    // "host" matches the standard field whatever its case and replaces the value in its place,
    // while the name keeps the spelling "Host". Origin matches none of them and goes to the end.
    auto r = tolvany::net::ws_upgrade_request(*a, "KEY", {{"Origin", "app://local"}, {"host", "other"}});
    EXPECT_EQ(r,
              "GET /x HTTP/1.1\r\nHost: other\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Key: KEY\r\nSec-WebSocket-Version: 13\r\nOrigin: app://local\r\n\r\n");
}

}  // namespace
