// Carried media against the loopback media source (tests/peers/media), which also stands in for the
// proxy core's port: it opens the CONNECT tunnels a proxy gets to itself. Through the page bridge
// (the key first), the page service, and the stream table with small limits.
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/host_port.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "host/call_request.hpp"
#include "host/router.hpp"
#include "host/services/services.hpp"
#include "net/media_streams.hpp"
#include "node_peer.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace media = net::media;

using Sink = test::ReplyCollector;

// A window host whose page is there until `gone` is set.
class PageHost final : public HostPort {
public:
    // Atomic because a test flips it while open() on a channel may be asked from another thread.
    std::atomic<bool> gone{false};
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions&) override { return std::nullopt; }
    void emit_event(const std::string&, const std::string&, const std::optional<std::string>&) override {}
    // Runs the function at once on the calling thread, since the test has no main loop to post to.
    void post_main(std::function<void()> fn) override { fn(); }
    // Each call makes a new channel, but they share the host's `gone` by reference, so one store
    // closes channels that were handed out earlier. The host must outlive them.
    std::shared_ptr<PageChannel> channel(const WindowRef&, std::uint64_t) override {
        return std::make_shared<Channel>(gone);
    }

private:
    class Channel final : public PageChannel {
    public:
        explicit Channel(std::atomic<bool>& gone) : gone_(gone) {}
        bool send_text(std::string) override { return false; }
        bool send_binary(std::vector<std::uint8_t>) override { return false; }
        // Both sends report failure, so this answer is the one sign that the page is still there.
        bool open() const override { return !gone_; }

    private:
        std::atomic<bool>& gone_;
    };
};

// Says yes to any window name, so no call in these tests is turned away for naming an unknown
// window.
class FakeWindows final : public services::WindowOps {
public:
    bool has_window(std::string_view) override { return true; }
    void close_window(std::string_view) override {}
    void show_window(std::string_view) override {}
    void hide_window(std::string_view) override {}
    void focus_window(std::string_view) override {}
    void center_window(std::string_view) override {}
    bool window_visible(std::string_view) override { return true; }
};

// kOwn is the window's own key and the default of call(); kGrant is the second key handed to the
// bridge, used below from an outside page. They must differ, or the key cases would prove nothing.
constexpr std::string_view kOwn = "0123456789abcdef0123456789abcdef0123456789abcdef";
constexpr std::string_view kGrant = "fedcba9876543210fedcba9876543210fedcba9876543210";

class MediaTest : public ::testing::Test {
protected:
    // The settings name svc.example.test as the service host, which the key test then uses as its
    // outside page. The host is registered globally as a plain pointer to a fixture member.
    void SetUp() override {
        load_settings_for_test(R"({"access":{"service_host":"svc.example.test"}})");
        set_host(&host_);
    }
    // Runs before the fixture's members are destroyed, so the global pointer is cleared while
    // host_ still exists.
    void TearDown() override { set_host(nullptr); }

    // The full address, for tests that drive a stream table directly; calls through the bridge
    // pass the bare port as `proxyPort`.
    std::string proxy() const { return fmt::format("http://127.0.0.1:{}", peer_.port()); }

    // One page call through the bridge, from the main window's own page (or `page`) with `key`.
    Reply call(const std::string& cmd, json args, std::string_view key = kOwn,
               std::string page = "app://localhost/", std::size_t* body_reads = nullptr) {
        // `args` is taken by value, so adding the command name leaves the caller's JSON alone.
        args["cmd"] = cmd;
        auto body = std::make_shared<std::string>(args.dump());
        // The count is shared with the reader below, so it can still be read here after the
        // request and its closure have been copied or moved.
        auto reads = std::make_shared<std::size_t>(0);
        bridge::CallRequest r;
        r.method = "POST";
        r.content_type = std::string(bridge::kCallType);
        r.key = std::string(key);
        // Hands out the body piecewise, as a socket would: `at` lives in the closure and moves on
        // with each read, and `n` is cut to what is left. A 40-byte body read with a 16-byte
        // buffer gives 16, 16, 8 and then 0 for the end.
        r.body = [body, reads, at = std::size_t{0}](char* buf, std::size_t n) mutable -> std::ptrdiff_t {
            ++*reads;
            n = std::min(n, body->size() - at);
            std::memcpy(buf, body->data() + at, n);
            at += n;
            return static_cast<std::ptrdiff_t>(n);
        };
        // The window number 3 becomes part of the stream's owner, which is why another test can
        // pose as a stranger with number 4.
        routing::Caller from{WindowRef{"main", 3}, std::move(page), "", routing::KeyKind::none};
        auto sink = std::make_shared<Sink>();
        bridge::serve_call(router_, r, std::move(from), {kOwn, kGrant}, sink);
        // Blocks until the reply is in, so tests can treat a bridge call as a plain function call.
        Reply reply = sink->wait();
        if (body_reads) *body_reads = *reads;
        return reply;
    }

    // Names under .invalid never resolve, so a stream can only open if the name is left to the
    // proxy. On failure the result is a null JSON value, on which contains("id") is false; tests
    // check that before using the id.
    json open(const std::string& path) {
        Reply r = call("host:media.open", {{"url", "http://media.invalid" + path}, {"proxyPort", peer_.port()}});
        EXPECT_TRUE(r.ok) << r.payload;
        return r.ok ? json::parse(r.payload) : json();
    }

    // Reads to the end: the bytes, and the end answer or the failure text.
    std::pair<std::string, std::string> drain(std::uint64_t id) {
        std::string got;
        // The bound keeps a source that never ends from hanging the test; running out of rounds
        // gives a text that is neither an end answer nor an error.
        for (int i = 0; i < 10000; ++i) {
            Reply r = call("host:media.read", {{"id", id}});
            if (!r.ok) return {got, r.payload};
            // A good reply without bytes is the end answer, whose payload is JSON. An empty piece
            // still has `bytes` set and so just goes round again.
            if (!r.bytes) return {got, r.payload};
            got.append(r.bytes->begin(), r.bytes->end());
        }
        return {got, "<no end>"};
    }

    // Waits for the source's own report that the connection for `path` ended, so it proves the
    // upstream side was closed and not just the table entry. `written` is touched only when the
    // event came, and is 0 if the event carries no count.
    bool source_closed(const std::string& path, std::chrono::milliseconds within, std::uint64_t* written = nullptr) {
        auto e = peer_.wait_for([&](const json& e) { return e["event"] == "closed" && e["path"] == path; }, within);
        if (e && written) *written = e->value("written", 0ull);
        return e.has_value();
    }

    // Counts what has been reported so far without waiting; a test that expects zero must first
    // give a request time to arrive.
    std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& e : peer_.events())
            if (e["event"] == "request" && e["path"] == path) ++n;
        return n;
    }

    PageHost host_;
    FakeWindows windows_;
    services::EventHub events_{[](const std::string&, const services::EventHub::Delivery&) {}, [](std::function<void()> fn) { fn(); }};
    // Built from windows_ and events_, so it has to be declared after them. The last argument
    // answers any command passed on to it with an error.
    routing::Router router_{windows_, events_, [](Call c) { c.reply(Reply::error("no commands here")); }};
    // A fresh source for each test, so its event list starts empty; the checks for zero requests
    // or zero events rest on that.
    test::NodePeer peer_{"media/server.js", {}};
};

TEST_F(MediaTest, OnlyTheWindowsOwnKeyOpensAStreamAndItIsCheckedFirst) {
    struct Case {
        std::string_view key;
        std::string page;
        std::string_view why;
    };
    // The second key has the right length and differs from the window's own in its last digit
    // alone, so comparing lengths or a prefix would not be enough. The last two cases carry valid
    // keys and must fail on the page address instead.
    const Case cases[] = {
        {"", "app://localhost/", "a call without the window's key"},
        {"0123456789abcdef0123456789abcdef0123456789abcdee", "app://localhost/", "a call without the window's key"},
        {kGrant, "https://svc.example.test/x", "is not allowed on this page"},  // a granted outside page
        {kOwn, "https://svc.example.test/x", "is not allowed on this page"},
    };
    for (const auto& c : cases) {
        std::size_t reads = 0;
        Reply r = call("host:media.open", {{"url", "http://media.invalid/fast.flv"}, {"proxyPort", peer_.port()}},
                       c.key, c.page, &reads);
        EXPECT_FALSE(r.ok) << c.page;
        EXPECT_NE(r.payload.find(c.why), std::string::npos) << r.payload;
        // The zero reads are asked for only where the key is refused; the page cases have passed
        // the key check, so their body may have been read.
        if (c.why == "a call without the window's key") {
            EXPECT_EQ(reads, 0u) << "the body was read before the key";
        }
    }
    // A stream opened by mistake gets time to reach the source, otherwise the count of zero could
    // be true merely because it was taken too early.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(requests_to("/fast.flv"), 0u);
    EXPECT_EQ(media::streams().count(), 0u);
}

TEST_F(MediaTest, OnlyHttpAddressesAndAProxyPortAreTaken) {
    struct Case {
        json args;
        std::string_view why;
    };
    // The port is tried missing, at 0 and at 70000, which is above the largest port, 65535. The
    // header value holds a line break that would start a second header line if it were sent on.
    const Case cases[] = {
        {{{"url", "file:///etc/passwd"}, {"proxyPort", peer_.port()}}, "only http and https"},
        {{{"url", "ftp://127.0.0.1/x"}, {"proxyPort", peer_.port()}}, "only http and https"},
        {{{"url", "gopher://127.0.0.1/"}, {"proxyPort", peer_.port()}}, "only http and https"},
        {{{"url", "no address"}, {"proxyPort", peer_.port()}}, "invalid URL"},
        {{{"url", "http://media.invalid/live.flv"}}, "proxyPort"},
        {{{"url", "http://media.invalid/live.flv"}, {"proxyPort", 0}}, "proxyPort"},
        {{{"url", "http://media.invalid/live.flv"}, {"proxyPort", 70000}}, "proxyPort"},
        {{{"url", "http://media.invalid/live.flv"}, {"proxyPort", peer_.port()}, {"headers", {{"X", "a\r\nB: c"}}}},
         "line breaks"},
    };
    for (const auto& c : cases) {
        Reply r = call("host:media.open", c.args);
        EXPECT_FALSE(r.ok) << c.args.dump();
        EXPECT_NE(r.payload.find(c.why), std::string::npos) << r.payload;
    }
    EXPECT_EQ(media::streams().count(), 0u);
    // No event of any kind means the arguments were refused before a connection to the proxy was
    // made.
    EXPECT_EQ(peer_.events().size(), 0u);
}

TEST_F(MediaTest, AStreamIsReadThroughTheProxyToItsEndByItsOwnPageOnly) {
    json head = open("/finite?n=3000000");
    ASSERT_TRUE(head.contains("id"));
    EXPECT_EQ(head["status"], 200);
    EXPECT_EQ(head["headers"]["content-length"], "3000000");
    auto req = peer_.wait_for([](const json& e) { return e["event"] == "request"; });
    ASSERT_TRUE(req);
    EXPECT_TRUE((*req)["tunneled"].get<bool>()) << "not sent through the proxy's tunnel";

    // Another window (or a later document of this one) has no such stream.
    auto other = media::streams().read(head["id"], media::Owner{"main", 4}, 10, 0ms);
    EXPECT_FALSE(other.ok());

    // The refused read by the other owner must not have used up any data: the full 3000000 bytes
    // are still expected here.
    auto [bytes, end] = drain(head["id"]);
    ASSERT_EQ(bytes.size(), 3000000u);
    bool pattern = true;
    // Byte i must be i % 251. As 251 is prime, the pattern does not line up with power-of-two
    // buffers: position 65536 must hold 25, so a 64 KiB block sent twice would show 0 there and
    // fail.
    for (std::size_t i = 0; i < bytes.size() && pattern; ++i) pattern = static_cast<unsigned char>(bytes[i]) == i % 251;
    EXPECT_TRUE(pattern);
    EXPECT_EQ(json::parse(end), json({{"end", true}, {"status", 200}}));
    // Delivering the end also removes the stream, so one more read finds no such id.
    Reply after = call("host:media.read", {{"id", head["id"]}});
    EXPECT_FALSE(after.ok);
    EXPECT_NE(after.payload.find("no media stream"), std::string::npos);
}

TEST_F(MediaTest, TheUpstreamsStatusAndFailuresReachThePage) {
    // An error status is no failure of the open: the stream exists and its body is read like any
    // other.
    json missing = open("/nothing");
    EXPECT_EQ(missing["status"], 404);
    auto [body, end] = drain(missing["id"]);
    EXPECT_EQ(body, "no such media");
    EXPECT_EQ(json::parse(end)["status"], 404);

    json cut = open("/cut?n=5000");
    // Bytes that arrived before the break are handed over first, and the failure comes after them.
    auto [some, why] = drain(cut["id"]);
    EXPECT_EQ(some.size(), 5000u);
    EXPECT_NE(why.find("the media stream failed"), std::string::npos) << why;

    // A proxy port where nothing listens fails the open with the client's reason.
    std::uint16_t port = 0;
    ::close(test::bind_loopback(0, &port));
    // The port was bound just long enough to learn a free number and then closed again, so the
    // connect is refused.
    Reply refused = call("host:media.open", {{"url", "http://media.invalid/live.flv"}, {"proxyPort", port}});
    EXPECT_FALSE(refused.ok);
    EXPECT_NE(refused.payload.find("the media stream failed"), std::string::npos) << refused.payload;
    // Neither the failed open nor the two streams drained above leave an entry behind.
    EXPECT_EQ(media::streams().count(), 0u);
}

TEST_F(MediaTest, AFullBufferHoldsTheFastSourceBackUntilThePageReads) {
    constexpr std::size_t kCap = 256 * 1024;
    // A table of its own, so the small limit does not touch the process-wide one that the bridge
    // uses.
    media::Streams table(media::Limits{.buffer_bytes = kCap});
    auto head = table.open({"http://media.invalid/fast.flv", {}, proxy(), {"main", 1}, {}});
    ASSERT_TRUE(head.ok()) << head.error();
    // Long enough for a source without brakes to send far more than the limit; a buffer that grew
    // without bound would show in the next check.
    std::this_thread::sleep_for(1500ms);
    // The buffer holds at most its limit or one receive piece of the client (512 KiB).
    auto held = table.buffered(head->id);
    ASSERT_TRUE(held);
    EXPECT_GT(*held, 0u);
    EXPECT_LE(*held, std::max<std::size_t>(kCap, 512 * 1024));
    // Reading makes room, and the transfer goes on.
    std::size_t total = 0;
    for (int i = 0; i < 200; ++i) {
        auto p = table.read(head->id, {"main", 1}, 1 << 20, 500ms);
        ASSERT_TRUE(p.ok()) << p.error();
        total += p->bytes.size();
    }
    // 8 times 256 KiB is 2 MiB, while at most 512 KiB was held before the first read, so the rest
    // must have been received after the pause.
    EXPECT_GT(total, 8u * kCap);
    // Closed first, because the source reports its written count in its closed event.
    ASSERT_TRUE(table.close(head->id, {"main", 1}));
    std::uint64_t written = 0;
    ASSERT_TRUE(source_closed("/fast.flv", 10s, &written));
    // What the source wrote is what was read plus the buffers between (socket buffers, a few MiB),
    // not the gigabytes a loopback source sends in 1.5 s.
    EXPECT_LT(written, total + 32u * 1024 * 1024) << "written " << written << ", read " << total;
    EXPECT_EQ(table.count(), 0u);
}

TEST_F(MediaTest, StreamsThatThePageForgotAreClosed) {
    media::Streams table(media::Limits{.idle = 1000ms});
    // Not read: closed after the idle limit, the upstream connection too.
    auto idle = table.open({"http://media.invalid/live.flv", {}, proxy(), {"main", 1}, {}});
    ASSERT_TRUE(idle.ok()) << idle.error();
    EXPECT_TRUE(source_closed("/live.flv", 5s));
    EXPECT_EQ(table.count(), 0u);
    EXPECT_FALSE(table.read(idle->id, {"main", 1}, 10, 0ms).ok());

    // Read, while a silent upstream sends nothing: the reads answer empty and keep it open.
    auto silent = table.open({"http://media.invalid/silent", {}, proxy(), {"main", 1}, {}});
    ASSERT_TRUE(silent.ok()) << silent.error();
    // Six reads of 400 ms take 2.4 s, well past the 1 s idle limit, so the stream survives only if
    // reading counts as use even when nothing arrives.
    for (int i = 0; i < 6; ++i) {
        auto p = table.read(silent->id, {"main", 1}, 10, 400ms);
        ASSERT_TRUE(p.ok()) << p.error();
        // Empty without `end` means nothing has come yet; a reader must not take it for the end of
        // the stream.
        EXPECT_TRUE(p->bytes.empty());
        EXPECT_FALSE(p->end);
    }
    EXPECT_EQ(table.count(), 1u);
    EXPECT_TRUE(table.close(silent->id, {"main", 1}));
    EXPECT_TRUE(source_closed("/silent", 5s));
}

TEST_F(MediaTest, AStreamEndsWhenItsPageGoesAway) {
    json head = open("/live.flv");
    ASSERT_TRUE(head.contains("id"));
    Reply first = call("host:media.read", {{"id", head["id"]}});
    ASSERT_TRUE(first.ok && first.bytes) << first.payload;
    // The first three bytes are the signature of an FLV file, which shows that the stream was
    // delivering before the page goes.
    EXPECT_EQ(std::string(first.bytes->begin(), first.bytes->begin() + 3), "FLV");
    host_.gone = true;  // the window reloaded or closed
    // No close call is made: the closed channel alone has to end the stream and its upstream
    // connection.
    EXPECT_TRUE(source_closed("/live.flv", 5s));
    EXPECT_EQ(media::streams().count(), 0u);
}

TEST_F(MediaTest, OnlySoManyStreamsAreOpenAtOnce) {
    media::Streams table(media::Limits{.max_streams = 2});
    auto a = table.open({"http://media.invalid/live.flv", {}, proxy(), {"main", 1}, {}});
    auto b = table.open({"http://media.invalid/live.flv", {}, proxy(), {"main", 1}, {}});
    ASSERT_TRUE(a.ok() && b.ok());
    auto c = table.open({"http://media.invalid/live.flv", {}, proxy(), {"main", 1}, {}});
    ASSERT_FALSE(c.ok());
    EXPECT_NE(c.error().find("too many media streams"), std::string::npos) << c.error();
    // Closing one stream must free its place at once, since the next open follows without a wait.
    EXPECT_TRUE(table.close(a->id, {"main", 1}));
    auto d = table.open({"http://media.invalid/live.flv", {}, proxy(), {"main", 1}, {}});
    EXPECT_TRUE(d.ok());
}

}  // namespace
}  // namespace tolvany
