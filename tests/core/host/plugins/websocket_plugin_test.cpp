// The websocket extension as the page calls it ("plugin:websocket|connect" and "|send"), with a
// host port whose channel records what reaches the page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "core/host_port.hpp"
#include "host/plugins/plugins.hpp"
#include "node_peer.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// What the channel writes and the test reads. `mu` guards `msgs`, and `cv` is signalled after each
// append so that the test can wait for a particular message instead of sleeping.
struct Recorded {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<bool, std::string>> msgs;  // binary?, data
    std::uint64_t channel_id = 0;
    std::string window;
};

// Keeps a reference to the record, not a copy, so the `Recorded` object has to outlive the
// channel. Each send reports success and the channel counts as open throughout, so the plugin sees
// a page that is still there.
class RecordingChannel final : public PageChannel {
public:
    explicit RecordingChannel(Recorded& r) : r_(r) {}
    bool send_text(std::string text) override { return push(false, std::move(text)); }
    // The octets are copied into a string so that text and binary messages share one list in order
    // of arrival; the flag in the pair tells them apart.
    bool send_binary(std::vector<std::uint8_t> b) override { return push(true, std::string(b.begin(), b.end())); }
    bool open() const override { return true; }

private:
    bool push(bool bin, std::string d) {
        std::lock_guard lock(r_.mu);
        r_.msgs.emplace_back(bin, std::move(d));
        r_.cv.notify_all();
        return true;
    }
    Recorded& r_;
};

// Of the host port only `channel` matters to these tests. The dialogs answer as if nothing was
// picked, and events are dropped.
class ChannelHost final : public HostPort {
public:
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions&) override { return std::nullopt; }
    void emit_event(const std::string&, const std::string&, const std::optional<std::string>&) override {}
    // Runs the work at once on the calling thread, as there is no main loop here to hand it to.
    void post_main(std::function<void()> fn) override { fn(); }
    // Notes which channel id and window the plugin asked for, then hands out a new channel.
    // Channels from the same host all write to the same `rec`.
    std::shared_ptr<PageChannel> channel(const WindowRef& page, std::uint64_t id) override {
        rec.channel_id = id;
        rec.window = page.label;
        return std::make_shared<RecordingChannel>(rec);
    }
    Recorded rec;
};

// Calls a plugin function the way a page call would reach it, from window `main`. `name` comes
// without the `plugin:` prefix, which is put back in `c.cmd`. An unknown name and a thrown
// exception both become error replies, so tests can check a refusal by its payload.
Reply plugin(const std::string& name, RawObject args) {
    const auto* e = plugins::find_plugin(name);
    if (!e) return Reply::error("no plugin " + name);
    Call c;
    c.cmd = "plugin:" + name;
    c.args = std::move(args);
    c.window = WindowRef{"main", 1};
    try {
        return e->fn(c);
    } catch (const std::exception& ex) {  // as the plugin runner does
        return Reply::error(ex.what());
    }
}

// Goes through text because `RawObject` is made by parsing. The result is dereferenced unchecked,
// so `j` must be a JSON object.
RawObject obj(const json& j) { return *RawObject::parse(j.dump()); }

class WebsocketPlugin : public ::testing::Test {
protected:
    // The certificates are made once for the whole suite. SSL_CERT_FILE must name the test CA
    // before the first connection, or the client would not accept the server's certificate.
    static void SetUpTestSuite() {
        certs_ = new test::TempDir();
        test::make_test_certs(certs_->str());
        ::setenv("SSL_CERT_FILE", (certs_->path() / "ca.pem").c_str(), 1);
    }
    // Runs after the last fixture object and its `peer_` are gone, so the certificate directory
    // outlasts each server started from it.
    static void TearDownTestSuite() { delete certs_; }
    // Each test gets its own server process and an empty record. The host is installed first,
    // since connecting asks it for the page's channel.
    void SetUp() override {
        set_host(&host_);
        peer_ = std::make_unique<test::NodePeer>(
            "douyin/push_server.js", std::vector<std::string>{"--certs", certs_->str(), "--room", "1", "--unique", "2",
                                                              "--ttwid", "T", "--greet", "0", "--any-address", "1"});
    }
    // Takes the global host pointer back before `host_` is destroyed along with the fixture.
    void TearDown() override { set_host(nullptr); }
    // Waits up to 30 seconds for the server to report an event of this name. The default of ""
    // lets reports without an `event` member pass by as no match.
    std::optional<json> event(const std::string& name) {
        return peer_->wait_for([&](const json& e) { return e.value("event", "") == name; }, 30s);
    }
    static test::TempDir* certs_;
    ChannelHost host_;
    std::unique_ptr<test::NodePeer> peer_;
};
test::TempDir* WebsocketPlugin::certs_ = nullptr;

TEST_F(WebsocketPlugin, ConnectSendAndCloseAsThePageCallsThem) {
    std::string url = "wss://127.0.0.1:" + std::to_string(peer_->port()) + "/webcast/im/push/v2/?x=1";
    // The header pairs are spelled with `json::array` because a plain brace list of string pairs
    // would become a JSON object instead of a list of pairs.
    auto r = plugin("websocket|connect",
                    obj({{"url", url},
                         {"onMessage", 42},
                         {"options", {{"writeBufferSize", 20000}, {"headers", json::array({json::array({"cookie", "ttwid=T"}), json::array({"user-agent", "UA/1"})})}}}}));
    ASSERT_TRUE(r.ok) << r.payload;
    // The reply's payload is the connection id as a JSON number; the sends below must quote it.
    auto id = json::parse(r.payload).get<std::uint64_t>();
    EXPECT_EQ(host_.rec.channel_id, 42u);
    EXPECT_EQ(host_.rec.window, "main");
    // The server reports the headers it received, which shows that those given in `options` went
    // out with the handshake.
    auto connected = event("connected");
    ASSERT_TRUE(connected);
    EXPECT_EQ((*connected)["cookie"], "ttwid=T");
    EXPECT_EQ((*connected)["ua"], "UA/1");

    // Binary as a byte list in the message, and as the call's octets.
    auto sent = plugin("websocket|send", obj({{"id", id}, {"message", {{"type", "Binary"}, {"data", {0x3a, 0x02, 0x68, 0x62}}}}}));
    EXPECT_TRUE(sent.ok) << sent.payload;
    // This message has no `data` of its own; the octets are attached to the call's arguments under
    // that name, beside `message`.
    auto octets = obj({{"id", id}, {"message", {{"type", "Binary"}}}});
    octets.put_bytes("data", {0x10, 0x01, 0x3a, 0x03, 0x61, 0x63, 0x6b});
    EXPECT_TRUE(plugin("websocket|send", std::move(octets)).ok);
    EXPECT_TRUE(plugin("websocket|send", obj({{"id", id}, {"message", {{"type", "Text"}, {"data", "hi"}}}})).ok);
    EXPECT_TRUE(plugin("websocket|send", obj({{"id", id}, {"message", {{"type", "Ping"}, {"data", {1, 2}}}}})).ok);
    ASSERT_TRUE(event("heartbeat"));
    auto ack = event("ack");
    ASSERT_TRUE(ack);
    // The seven octets attached above, in order and unchanged.
    EXPECT_EQ((*ack)["hex"], "10013a0361636b");
    ASSERT_TRUE(event("text"));

    // What the server sends reaches the channel: bytes, then its close with code and reason.
    std::string cmd = "curl -s -o /dev/null -X POST --data '{\"frames\":[{\"hex\":\"0102ff\"},{\"text\":\"t\"}]}' http://127.0.0.1:" +
                      std::to_string(peer_->port("control")) + "/send";
    // `system` returns once curl has ended, so the frames are handed over before the close is
    // requested below.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    cmd = "curl -s -o /dev/null -X POST --data '{\"code\":4001,\"reason\":\"bye\"}' http://127.0.0.1:" +
          std::to_string(peer_->port("control")) + "/close";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::unique_lock lock(host_.rec.mu);
    // The wait lets go of the lock, so `push` can append meanwhile. Close is the last message
    // expected, so once it is there the list is complete. Binary entries are skipped before
    // parsing because their bytes need not be JSON. On a time-out the comparison below fails.
    host_.rec.cv.wait_for(lock, 30s, [&] {
        for (auto& [bin, d] : host_.rec.msgs)
            if (!bin && json::parse(d)["type"] == "Close") return true;
        return false;
    });
    // Compared as exact text, so the order of the members inside each JSON message counts too.
    std::vector<std::pair<bool, std::string>> want = {
        {true, std::string("\x01\x02\xff", 3)},
        {false, R"({"data":"t","type":"Text"})"},
        {false, R"({"data":{"code":4001,"reason":"bye"},"type":"Close"})"},
    };
    std::vector<std::pair<bool, std::string>> got;
    // The Ping sent earlier may be answered at any point among the other messages, so Pongs are
    // left out before comparing order.
    for (auto& m : host_.rec.msgs)
        if (m.first || json::parse(m.second)["type"] != "Pong") got.push_back(m);
    EXPECT_EQ(got, want);
}

// Each refusal has to come back as an error reply. Where the wording is checked, it is by a part
// that tells the page what was wrong: the argument's name, the unknown variant or the missing
// connection.
TEST_F(WebsocketPlugin, BadArgumentsAreRefusedWithTheirReason) {
    auto r = plugin("websocket|connect", obj({{"url", "wss://127.0.0.1:1/"}, {"onMessage", "x"}}));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("invalid args `onMessage`"), std::string::npos) << r.payload;
    // The header value holds CR LF followed by what looks like a second header; connecting must
    // fail instead of sending it.
    r = plugin("websocket|connect", obj({{"url", "wss://127.0.0.1:1/"}, {"onMessage", 1}, {"options", {{"headers", json::array({json::array({"a", "b\r\nc: d"})})}}}}));
    EXPECT_FALSE(r.ok);
    r = plugin("websocket|send", obj({{"id", 1}, {"message", {{"type", "Fax"}}}}));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("unknown variant `Fax`"), std::string::npos) << r.payload;
    // The message is well formed here, so what fails is the lookup of the connection id.
    r = plugin("websocket|send", obj({{"id", 99999}, {"message", {{"type", "Text"}, {"data", "x"}}}}));
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("not found"), std::string::npos) << r.payload;
}

}  // namespace
}  // namespace tolvany
