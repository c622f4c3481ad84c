// The concurrent websocket client against the loopback push peer
// (tests/peers/douyin/push_server.js) over TLS with the test CA, trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "net/ws_connections.hpp"
#include "node_peer.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

namespace wsx = net::ws;
using nlohmann::json;
using namespace std::chrono_literals;

// Records every event in arrival order: binary messages as bytes, the others as
// {"type": "Text"|"Ping"|"Pong"|"Close", "data": ...}.
class RecordingSink : public wsx::Sink {
public:
    // Like binary(), answers with open_, so the client learns with each delivery whether the
    // listener is still there.
    bool text(std::string d) override { return push({false, {{"type", "Text"}, {"data", std::move(d)}}, {}}); }
    bool binary(std::vector<std::uint8_t> b) override { return push({true, nullptr, std::move(b)}); }
    void ping(std::string p) override { push({false, {{"type", "Ping"}, {"data", p}}, {}}); }
    void pong(std::string p) override { push({false, {{"type", "Pong"}, {"data", p}}, {}}); }
    // The close is stored in the same list as the messages, so a test can see that it came and
    // what came before it.
    void closed(std::uint16_t code, std::string reason) override {
        push({false, {{"type", "Close"}, {"data", {{"code", code}, {"reason", reason}}}}, {}});
    }
    bool alive() const override { return open_.load(); }

    struct Msg {
        // Tells which of the other two fields counts: `bytes` if true, otherwise `text`, which is
        // null for binary messages.
        bool binary;
        json text;
        std::vector<std::uint8_t> bytes;
    };
    // Waits until `n` messages have arrived; all of them so far.
    std::vector<Msg> wait(std::size_t n, std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mu_);
        // A timeout is not reported here: the list is then simply shorter than `n`, so callers
        // that depend on the number check the size. The result is a copy, usable after the lock is
        // gone while more messages arrive.
        cv_.wait_for(lock, limit, [&] { return msgs_.size() >= n; });
        return msgs_;
    }
    std::optional<json> wait_close(std::chrono::milliseconds limit = 30s) {
        std::unique_lock lock(mu_);
        std::optional<json> found;
        // Goes through the whole list each time, since the close may have arrived before the wait
        // began. After a timeout the result is empty.
        cv_.wait_for(lock, limit, [&] {
            for (const auto& m : msgs_)
                if (!m.binary && m.text["type"] == "Close") found = m.text;
            return found.has_value();
        });
        return found;
    }
    // Set by a test without holding mu_ while the client asks alive() or delivers, hence atomic.
    std::atomic<bool> open_{true};

private:
    bool push(Msg m) {
        std::lock_guard lock(mu_);
        msgs_.push_back(std::move(m));
        cv_.notify_all();
        return open_.load();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Msg> msgs_;
};

// The script is put between double quotes in a shell command, so it must not contain double
// quotes, dollar signs or backticks. If the command cannot be started, the result is empty.
std::string node_eval(const std::string& script) {
    std::string cmd = "node -e \"" + script + "\"";
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[256];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    if (p) ::pclose(p);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

// url() carries the text after "Mozilla/" once more, percent-encoded, as its browser_version; keep
// the two in step.
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 "
    "Edg/126.0.0.0";

class WsConnections : public ::testing::Test {
protected:
    // Done once for the suite, because making certificates and starting node are slow and the
    // results fit each test. SSL_CERT_FILE is set for the whole process, before the first
    // connection.
    static void SetUpTestSuite() {
        certs_ = new test::TempDir();
        other_ = new test::TempDir();
        test::make_test_certs(certs_->str());
        test::make_test_certs(other_->str());  // a CA nobody trusts
        ::setenv("SSL_CERT_FILE", (certs_->path() / "ca.pem").c_str(), 1);
        std::string frames = (test::source_dir() / "tests/peers/douyin/frames.js").string();
        // The signature comes from the peer's own helper, for room 7312 and user 7400. The same
        // two numbers stand in SetUp() and url() and have to change together.
        signature_ = node_eval("process.stdout.write(require('" + frames + "').expectedSignature('7312','7400'))");
    }
    static void TearDownTestSuite() {
        delete certs_;
        delete other_;
    }
    // Also called in the middle of tests that loop over cases: the assignment replaces the old
    // peer with a new one, which has its own ports and an empty event list.
    void SetUp() override {
        peer_ = std::make_unique<test::NodePeer>(
            "douyin/push_server.js",
            std::vector<std::string>{"--certs", certs_->str(), "--room", "7312", "--unique", "7400", "--ttwid", "TT"});
    }
    // Takes the port as an argument so that a test can also address a second peer.
    std::string url(int port) const {
        return "wss://127.0.0.1:" + std::to_string(port) +
               "/webcast/im/push/v2/?room_id=7312&compress=gzip&version_code=180800&webcast_sdk_version=1.0.14-beta.0"
               "&live_id=1&did_rule=3&user_unique_id=7400&identity=audience&signature=" +
               signature_ +
               "&aid=6383&device_platform=web&browser_language=zh-CN&browser_platform=Win32&browser_name=Mozilla"
               "&browser_version=5.0+%28Windows+NT+10.0%3B+Win64%3B+x64%29+AppleWebKit%2F537.36+%28KHTML%2C+like+Gecko"
               "%29+Chrome%2F126.0.0.0+Safari%2F537.36+Edg%2F126.0.0.0";
    }
    static wsx::ConnectOptions options() {
        wsx::ConnectOptions o;
        // The cookie has to match the --ttwid value given to the peer; the test of a refused
        // upgrade sends another one to be turned away.
        o.headers = {{"cookie", "ttwid=TT"}, {"user-agent", kUserAgent}};
        o.write_buffer_size = 20000;
        return o;
    }
    void control(const std::string& path, const std::string& body = "{}") {
        // The body stands between single quotes in a shell command, so it must not contain one.
        // JSON with its double quotes passes unharmed.
        std::string cmd = "curl -s -o /dev/null -X POST --data '" + body + "' http://127.0.0.1:" +
                          std::to_string(peer_->port("control")) + path;
        // Zero means that curl ran and got an answer. It does not show that the peer accepted the
        // request, as curl also exits with 0 on an HTTP error status.
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::optional<json> event(const std::string& name, std::chrono::milliseconds limit = 30s) {
        // Events without a name compare as empty instead of throwing. With a limit of 0 ms this
        // asks whether the event is already there.
        return peer_->wait_for([&](const json& e) { return e.value("event", "") == name; }, limit);
    }
    static std::uint64_t connect_ok(const std::string& u, std::shared_ptr<RecordingSink> sink,
                                    wsx::ConnectOptions o = options()) {
        auto r = wsx::connect(u, o, sink);
        EXPECT_TRUE(r.ok()) << r.error();
        // After a failure, which is recorded above, the id is 0 and the test goes on.
        return r.ok() ? r.value() : 0;
    }

    static test::TempDir* certs_;
    static test::TempDir* other_;
    static std::string signature_;
    std::unique_ptr<test::NodePeer> peer_;
};
test::TempDir* WsConnections::certs_ = nullptr;
test::TempDir* WsConnections::other_ = nullptr;
std::string WsConnections::signature_;

wsx::Outgoing binary(std::vector<std::uint8_t> b) {
    wsx::Outgoing m;
    m.kind = wsx::Outgoing::Kind::binary;
    m.data.assign(b.begin(), b.end());
    return m;
}

TEST_F(WsConnections, ConnectsWithTheHeadersAndDeliversMessagesInOrder) {
    auto sink = std::make_shared<RecordingSink>();
    auto id = connect_ok(url(peer_->port()), sink);
    ASSERT_TRUE(event("connected"));
    // Asked without waiting, which is enough here: the connection has just been reported as
    // accepted.
    EXPECT_FALSE(event("reject", 0ms));
    // The greeting: a Response, four bad frames, a zlib Response, all binary, in the order sent.
    auto msgs = sink->wait(6);
    ASSERT_EQ(msgs.size(), 6u);
    for (const auto& m : msgs) EXPECT_TRUE(m.binary);
    // The bytes arrive as sent: the frame's logId 2^64-1 as its first field, then the garbage frame.
    const std::vector<std::uint8_t> log_id = {0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01};
    // The comparison below walks the whole of log_id and would read past a shorter message, so the
    // length is settled first.
    ASSERT_GE(msgs[0].bytes.size(), log_id.size());
    EXPECT_TRUE(std::equal(log_id.begin(), log_id.end(), msgs[0].bytes.begin()));
    EXPECT_EQ(msgs[1].bytes, (std::vector<std::uint8_t>{0xff, 0xff, 0xff, 0xff, 0x0f, 0x42}));

    EXPECT_TRUE(wsx::send(id, binary({0x3a, 0x02, 0x68, 0x62})).ok());
    EXPECT_TRUE(wsx::send(id, binary({0x10, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x3a, 0x03,
                                      0x61, 0x63, 0x6b}))
                    .ok());
    // The kind is left unset on purpose: a default Outgoing has to go out as text.
    wsx::Outgoing text;
    text.data = "hello";
    EXPECT_TRUE(wsx::send(id, text).ok());
    ASSERT_TRUE(event("heartbeat"));
    auto ack = event("ack");
    ASSERT_TRUE(ack);
    // The same bytes as sent above, in hex, so nothing was changed or cut on the way.
    EXPECT_EQ((*ack)["hex"], "10ffffffffffffffffff013a0361636b");
    auto t = event("text");
    ASSERT_TRUE(t);
    EXPECT_EQ((*t)["text"], "hello");

    // A close can also go through send() as a message of its own kind; the next test uses close()
    // for the same end.
    wsx::Outgoing close;
    close.kind = wsx::Outgoing::Kind::close;
    close.code = 1000;
    close.reason = "Disconnected by client";
    EXPECT_TRUE(wsx::send(id, close).ok());
    auto closed = event("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 1000);
}

TEST_F(WsConnections, CloseSendsItsCodeAndReasonAndEndsTheConnection) {
    auto sink = std::make_shared<RecordingSink>();
    auto id = connect_ok(url(peer_->port()), sink);
    ASSERT_TRUE(event("connected"));
    EXPECT_TRUE(wsx::close(id, 4000, "bye").ok());
    auto closed = event("closed");
    ASSERT_TRUE(closed);
    EXPECT_EQ((*closed)["code"], 4000);
    EXPECT_TRUE(sink->wait_close());  // the sink learns the end; nothing more is sent
    // Comes after the wait for the close, because until the sink has heard of the end a send might
    // still be accepted.
    EXPECT_FALSE(wsx::send(id, binary({1})).ok());
}

TEST_F(WsConnections, TheServersCloseReachesTheListenerWithItsCodeAndReason) {
    auto sink = std::make_shared<RecordingSink>();
    connect_ok(url(peer_->port()), sink);
    ASSERT_TRUE(event("connected"));
    // Told over the peer's control port to close, so the close starts at the server and the client
    // has only to pass it on.
    control("/close", R"({"code":4001,"reason":"kicked"})");
    auto c = sink->wait_close();
    ASSERT_TRUE(c);
    EXPECT_EQ((*c)["data"], (json{{"code", 4001}, {"reason", "kicked"}}));
}

TEST_F(WsConnections, FramesThatFailTheConnectionSendTheirCloseCode) {
    struct Case {
        const char* hex;  // server frames, as they stand on the wire
        int code;         // the close frame the server got back
    } cases[] = {
        {"8102c328", 1007},
        {"0102e282" "8002acff", 1007},
        {"880103", 1002},
        {"880403e8c328", 1002},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<RecordingSink>();
        connect_ok(url(peer_->port()), sink);
        ASSERT_TRUE(event("connected"));
        // Waits for the six greeting messages first, so the raw frames arrive on a connection that
        // has settled.
        sink->wait(6);
        control("/raw", json{{"hex", c.hex}}.dump());
        auto closed = event("closed");
        ASSERT_TRUE(closed) << c.hex;
        EXPECT_EQ((*closed)["code"], c.code) << c.hex;
        auto end = sink->wait_close();
        ASSERT_TRUE(end) << c.hex;
        // The two ends see different codes: the server gets the reason for the failure, such as
        // 1007, while the listener gets 1006.
        EXPECT_EQ((*end)["data"]["code"], 1006) << c.hex;  // failed here, as a browser reports it
        // Waiting for 0 messages returns at once with the whole record. A broken text must not
        // have been delivered, not even its first fragment.
        for (const auto& m : sink->wait(0))
            if (!m.binary) EXPECT_NE(m.text["type"], "Text") << c.hex;
        // Without the new peer, the closed event of this case could answer the wait of the next
        // one.
        SetUp();  // a fresh peer for the next case
    }
}

TEST_F(WsConnections, AResetOrASilentPeerEndsAsAbnormalClose) {
    for (const char* how : {"/reset", "/drop"}) {
        auto sink = std::make_shared<RecordingSink>();
        auto o = options();
        // Short, so that the silent case ends within the test; the reset should be noticed without
        // it.
        o.idle_timeout = 3000ms;
        connect_ok(url(peer_->port()), sink, o);
        ASSERT_TRUE(event("connected"));
        sink->wait(6);
        // Taken before the command is sent, so the time measured below includes the whole silence.
        const auto start = std::chrono::steady_clock::now();
        control(how);
        auto c = sink->wait_close(60s);
        ASSERT_TRUE(c) << how;
        EXPECT_EQ((*c)["data"]["code"], 1006) << how;
        // A silent peer can only be noticed by the timeout, so an end that comes at once would be
        // wrong. The bound is half of the 3 s, because the idle time may have begun before
        // `start`.
        if (std::string(how) == "/drop") EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
        SetUp();  // a fresh peer for the next case
    }
}

TEST_F(WsConnections, AConnectionWhosePageHasGoneIsClosed) {
    auto sink = std::make_shared<RecordingSink>();
    auto o = options();
    // How often the client asks alive() is set low, so the closed page is noticed soon even if no
    // message is delivered.
    o.sink_check = 200ms;
    auto id = connect_ok(url(peer_->port()), sink, o);
    ASSERT_TRUE(event("connected"));
    sink->wait(6);
    sink->open_ = false;
    auto closed = event("closed");
    ASSERT_TRUE(closed);
    // 1001 is the standard code for an endpoint that is going away.
    EXPECT_EQ((*closed)["code"], 1001);
    // The peer may see the close before the client has dropped the id, so sends can succeed for a
    // moment longer. This tries for about 5 s at most, and the line below then requires the
    // failure.
    for (int i = 0; i < 100 && wsx::send(id, binary({1})).ok(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(wsx::send(id, binary({1})).ok());
}

TEST_F(WsConnections, RefusedUpgradeUntrustedCertificateAndBadAddressesFail) {
    auto sink = std::make_shared<RecordingSink>();
    auto o = options();
    // Only the cookie differs from the accepted options, so the refusal must come from that check;
    // the reject event confirms that the server made it.
    o.headers = {{"cookie", "ttwid=other"}, {"user-agent", kUserAgent}};
    auto r = wsx::connect(url(peer_->port()), o, sink);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("websocket handshake failed"), std::string::npos) << r.error();
    EXPECT_TRUE(event("reject"));

    // This peer's certificate comes from the second CA, which SSL_CERT_FILE does not name. The
    // rest of the setup is valid, so the certificate alone decides.
    test::NodePeer untrusted("douyin/push_server.js", {"--certs", other_->str(), "--room", "7312", "--unique", "7400",
                                                       "--ttwid", "TT"});
    r = wsx::connect(url(untrusted.port()), options(), sink);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("TLS handshake failed"), std::string::npos) << r.error();
    // The handshake must fail before the upgrade request is answered; the short wait gives a
    // wrongly accepted connection time to show up.
    EXPECT_FALSE(untrusted.wait_for([](const json& e) { return e.value("event", "") == "connected"; }, 500ms));

    for (const char* bad : {"ws://127.0.0.1:1/", "not a url", "wss://127.0.0.1:1/"}) EXPECT_FALSE(wsx::connect(bad, options(), sink).ok()) << bad;
    // An id that was never given out yields an error result, just as the id of an ended connection
    // does.
    EXPECT_FALSE(wsx::send(987654321, binary({1})).ok());
}

}  // namespace
}  // namespace tolvany
