// The window host's router without a display: access, the host's own services, plugins, commands,
// events and byte lists beside the envelope.
#include <malloc.h>

#include <condition_variable>
#include <cstring>
#include <stdexcept>
#include <deque>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "host/call_request.hpp"
#include "host/plugins/plugins.hpp"
#include "host/router.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "main/commands.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using routing::Caller;
using routing::KeyKind;
using routing::Router;

using Sink = test::ReplyCollector;

// Stands in for real windows. Actions are not carried out but written to `done` as verb and label,
// in the order they were asked for.
class FakeWindows final : public services::WindowOps {
public:
    // The windows that exist for the router. A call naming another label, such as `nowhere`, is
    // answered with "window not found".
    std::vector<std::string> labels{"main", "splashscreen"};
    std::vector<std::string> done;
    bool has_window(std::string_view l) override {
        return std::find(labels.begin(), labels.end(), l) != labels.end();
    }
    void close_window(std::string_view l) override { done.push_back("close " + std::string(l)); }
    void show_window(std::string_view l) override { done.push_back("show " + std::string(l)); }
    void hide_window(std::string_view l) override { done.push_back("hide " + std::string(l)); }
    void focus_window(std::string_view l) override { done.push_back("focus " + std::string(l)); }
    void center_window(std::string_view l) override { done.push_back("center " + std::string(l)); }
    // Gives the two windows different answers, so a test can tell which label the router passed
    // on.
    bool window_visible(std::string_view l) override { return l == "main"; }
};

class RouterTest : public ::testing::Test {
protected:
    // The two hosts the access rules compare page addresses with. They are loaded before each
    // test, so none depends on settings left by another.
    void SetUp() override {
        load_settings_for_test(R"({"access":{"service_host":"svc.example.test","douyin_live_host":"live.example.test"}})");
    }

    static Caller own(std::string label = "main", KeyKind key = KeyKind::own) {
        return Caller{WindowRef{std::move(label), 7}, "app://localhost/", "", key};
    }

    // Routes one envelope text and waits for its reply; byte replies read as JSON.
    Reply call(const std::string& text, const Caller& from, bool keep_bytes = false) {
        // A fresh sink for each call, so the count below belongs to this call alone. It is shared
        // because the reply may be given after `route_text` has returned.
        auto sink = std::make_shared<Sink>();
        router.route_text(text, from, sink);
        Reply r = sink->wait();
        EXPECT_EQ(sink->count(), 1u) << text;
        // Turns octets into a JSON list, so most tests can compare the payload as text. Pass
        // `keep_bytes` to look at `r.bytes` itself.
        if (!keep_bytes) to_json_payload(r);
        return r;
    }

    // Plays the part of the main loop. Each function leaves the queue before it runs, so it may
    // queue more work, which then runs in the same call.
    void run_later() {
        while (!later.empty()) {
            auto fn = std::move(later.front());
            later.pop_front();
            fn();
        }
    }

    // One delivery as a page would get it, copied out of the hub's own record so that it can be
    // checked later.
    struct Delivered {
        std::string label, event, payload, source;
    };
    std::vector<Delivered> delivered;
    // Work the event hub has put off. Nothing runs until a test calls `run_later`, which makes the
    // order of reply and delivery visible.
    std::deque<std::function<void()>> later;
    FakeWindows windows;
    // The hub gets two callbacks: one hands an event to a window, the other puts work off. Here
    // the first fills `delivered` and the second fills `later`.
    services::EventHub events{[this](const std::string& label, const services::EventHub::Delivery& d) {
                                  delivered.push_back({label, d.event, d.payload_json, d.source});
                              },
                              [this](std::function<void()> fn) { later.push_back(std::move(fn)); }};
    // Declared last because it is built from `windows` and `events`: members are constructed in
    // order of declaration and destroyed in reverse. Names without a prefix go to
    // `invoke_handler`, the real command table.
    Router router{windows, events, invoke_handler};
};

TEST_F(RouterTest, AccessFollowsTheGrantTableAndTheKey) {
    struct {
        const char* what;
        Caller from;
        const char* cmd;
        bool admitted;
        const char* refusal;
    } cases[] = {
        {"own page with its key", own(), "read_file", true, ""},
        {"own page without a key (a frame inside it)", own("main", KeyKind::none), "read_file", false,
         "read_file is not allowed on this page (app://localhost)"},
        {"own page with the outside page's key", own("main", KeyKind::grant), "read_file", false,
         "read_file is not allowed on this page (app://localhost)"},
        {"a frame naming its origin", Caller{WindowRef{"main", 1}, "app://localhost/", "http://127.0.0.1:9000", KeyKind::none},
         "host:fs.write_file", false, "host:fs.write_file is not allowed on this page (http://127.0.0.1:9000)"},
        {"service host in main", Caller{WindowRef{"main", 1}, "https://svc.example.test/x", "", KeyKind::grant}, "read_file",
         true, ""},
        {"service host's own origin", Caller{WindowRef{"main", 1}, "https://svc.example.test:8443/x", "https://svc.example.test:8443", KeyKind::grant},
         "read_file", true, ""},
        {"service host without its key (a frame inside it)",
         Caller{WindowRef{"main", 1}, "https://svc.example.test/x", "", KeyKind::none}, "read_file", false,
         "read_file is not allowed on this page (https://svc.example.test)"},
        {"service host's key from a frame of another origin",
         Caller{WindowRef{"main", 1}, "https://svc.example.test/x", "http://127.0.0.1:9000", KeyKind::grant}, "read_file",
         false, "read_file is not allowed on this page (http://127.0.0.1:9000)"},
        {"service host with the own pages' key", Caller{WindowRef{"main", 1}, "https://svc.example.test/x", "", KeyKind::own},
         "read_file", false, "read_file is not allowed on this page (https://svc.example.test)"},
        {"service host in the splash", Caller{WindowRef{"splashscreen", 1}, "https://svc.example.test/x", "", KeyKind::grant},
         "read_file", false, "read_file is not allowed on this page (https://svc.example.test)"},
        {"live host listens", Caller{WindowRef{"previewWeb", 1}, "https://live.example.test/1", "", KeyKind::grant},
         "host:event.listen", true, ""},
        {"live host may not emit", Caller{WindowRef{"previewWeb", 1}, "https://live.example.test/1", "", KeyKind::grant},
         "host:event.emit", false, "host:event.emit is not allowed on this page (https://live.example.test)"},
        {"any other page", Caller{WindowRef{"main", 1}, "http://127.0.0.1:8080/a", "", KeyKind::grant}, "host:window.label",
         false, "host:window.label is not allowed on this page (http://127.0.0.1:8080)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string why;
        EXPECT_EQ(Router::admitted(c.from, c.cmd, &why), c.admitted);
        EXPECT_EQ(why, c.refusal);
        // Routed, a refused call gets the refusal as its one reply.
        if (!c.admitted) {
            Reply r = call(fmt::format(R"({{"cmd":"{}","callback":1,"error":2,"path":"/tmp/x"}})", c.cmd), c.from);
            EXPECT_FALSE(r.ok);
            EXPECT_EQ(r.payload, c.refusal);
        }
    }
}

// The prefix picks the way: `host:` for the host's services, `plugin:` for the plugin table, a
// bare name for the commands. Each has its own wording for a name it doesn't know, so the payload
// shows which one was tried.
TEST_F(RouterTest, RoutesByNameInOrder) {
    struct {
        const char* message;
        bool ok;
        // On success this is JSON text, so the label comes back with its quotes; on failure it is
        // the plain message. Several rows leave out `callback` and `error`, and still get their
        // reply.
        const char* payload;
    } cases[] = {
        {R"({"cmd":"host:window.label","callback":1,"error":2})", true, R"("main")"},
        {R"({"cmd":"host:window.is_visible","label":"splashscreen"})", true, "false"},
        {R"({"cmd":"host:window.show","label":"nowhere"})", false, "window not found: nowhere"},
        {R"({"cmd":"host:window.minimize"})", false, "window operation minimize is not available to pages"},
        {R"({"cmd":"host:fs.exists","path":"/"})", true, "true"},
        {R"({"cmd":"host:no.such"})", false, "service no.such not found"},
        {R"({"cmd":"host:event.listen"})", false, "event name missing"},
        {R"({"cmd":"plugin:no_such|thing"})", false, "plugin no_such|thing not found"},
        {R"({"cmd":"plugin:websocket|send","id":99999,"message":{"type":"Text","data":"x"}})", false,
         "websocket connection 99999 not found"},
        {R"({"cmd":"no_such_command"})", false, "command no_such_command not found"},
        {R"({"cmd":"file_exists","path":"/"})", true, "true"},
        {R"({"cmd":7})", false, "invalid call message: `cmd` must be a string"},
        {R"({"callback":1})", false, "invalid call message: `cmd` must be a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        Reply r = call(c.message, own());
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.payload, c.payload);
    }
    Reply bad = call("{not json", own());
    EXPECT_FALSE(bad.ok);
    // Tests for the beginning only, as what follows depends on how the parser words its complaint.
    EXPECT_EQ(bad.payload.rfind("invalid call message: ", 0), 0u) << bad.payload;
    EXPECT_EQ(call(R"({"cmd":"host:settings.page"})", own()).payload.front(), '{');
}

TEST_F(RouterTest, ThePagesSettingsRequestHoldsAgainstMembersOfTheWrongKind) {
    test::TempDir dir;
    const auto path = (dir / "settings.json").string();
    for (const char* file : {R"({"app":5})", R"({"app":{"version":1}})", R"({"page":"x"})", R"({"page":{"proxy":[]}})"}) {
        SCOPED_TRACE(file);
        std::ofstream(path, std::ios::trunc) << file;
        use_settings_file({path, false});
        ::testing::internal::CaptureStderr();
        Reply r = call(R"({"cmd":"host:settings.page"})", own());
        const std::string said = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(r.ok) << r.payload;
        auto page = nlohmann::json::parse(r.payload);
        EXPECT_EQ(page["app"], (nlohmann::json{{"product_name", "Tolvany"}, {"version", "0.0.3"}}));
        EXPECT_EQ(page["shell"]["account_base_url"], "https://api.quillmere.com");
        EXPECT_TRUE(page["proxy"].is_object());
        EXPECT_NE(said.find("using its built-in value"), std::string::npos) << said;
    }
    use_settings_file({});
}

// Without `label` a window service acts on the caller's window; with it, on the one named. The
// splash screen thus hides itself but centers `main`.
TEST_F(RouterTest, WindowServicesActOnTheCallerOrTheNamedWindow) {
    call(R"({"cmd":"host:window.hide"})", own("splashscreen"));
    call(R"({"cmd":"host:window.center","label":"main"})", own("splashscreen"));
    call(R"({"cmd":"host:window.close"})", own());
    EXPECT_EQ(windows.done, (std::vector<std::string>{"hide splashscreen", "center main", "close main"}));
}

TEST_F(RouterTest, EventsReachListeningPagesAfterTheEmitIsAnswered) {
    int heard_by_core = 0;
    // A listener inside the program, tied to events coming from `main`. It is apart from the
    // pages' listeners and must survive the resets further down.
    events.listen_core("main", "frontend-ready", [&] { ++heard_by_core; });
    call(R"({"cmd":"host:event.listen","event":"tick"})", own("main"));
    call(R"({"cmd":"host:event.listen","event":"tick"})", own("splashscreen"));
    // The same page listens twice. It still gets one copy of each event, so the emit below makes
    // two deliveries and not three.
    call(R"({"cmd":"host:event.listen","event":"tick"})", own("splashscreen"));

    EXPECT_TRUE(call(R"({"cmd":"host:event.emit","event":"tick","payload":{"n":1}})", own("main")).ok);
    // The emit has been answered, but its deliveries are still waiting in `later`. Handing them
    // out at once would let a page hear the event before its sender has the reply.
    EXPECT_TRUE(delivered.empty()) << "delivered before the reply";
    run_later();
    ASSERT_EQ(delivered.size(), 2u);
    // The sender listens too and hears its own event. The payload passes on as JSON text, and
    // `source` names the window that emitted.
    EXPECT_EQ(delivered[0].label, "main");
    EXPECT_EQ(delivered[1].label, "splashscreen");
    EXPECT_EQ(delivered[1].payload, R"({"n":1})");
    EXPECT_EQ(delivered[1].source, "main");

    // To one window only; a second listener of the same page keeps it listening after one unlisten.
    delivered.clear();
    // Takes away one of the splash screen's two listeners, so the next event must still reach it.
    call(R"({"cmd":"host:event.unlisten","event":"tick"})", own("splashscreen"));
    // `main` is still listening but gets nothing, as the target names another window. With no
    // payload in the call, listeners receive `null`.
    call(R"({"cmd":"host:event.emit","event":"tick","target":"splashscreen"})", own("main"));
    run_later();
    ASSERT_EQ(delivered.size(), 1u);
    EXPECT_EQ(delivered[0].label, "splashscreen");
    EXPECT_EQ(delivered[0].payload, "null");

    // A new document starts without listeners.
    delivered.clear();
    // Drops the listeners of a page however many there are, where unlisten takes one at a time.
    events.reset("splashscreen");
    events.reset("main");
    call(R"({"cmd":"host:event.emit","event":"tick"})", own("main"));
    // The core listener ignores this one because it comes from the splash screen; the next, from
    // `main`, is what brings its count to 1.
    call(R"({"cmd":"host:event.emit","event":"frontend-ready"})", own("splashscreen"));
    call(R"({"cmd":"host:event.emit","event":"frontend-ready"})", own("main"));
    run_later();
    EXPECT_TRUE(delivered.empty());
    EXPECT_EQ(heard_by_core, 1) << "core listeners hear their source window only";
}

// Octets travel beside the JSON envelope and not as a list of numbers inside it. The file is
// written and read back through both the commands and the page service, to show that they treat
// bytes alike.
TEST_F(RouterTest, ByteListsTravelAsOctetsBothWays) {
    test::TempDir dir;
    std::string path = (dir / "voice.mp3").string();
    std::vector<std::uint8_t> bytes(300000);
    // As 131 is odd, any 256 neighbouring bytes hold each value from 0 to 255 once: 0, 131, then
    // 262 - 256 = 6 and so on. A NUL or a byte that is not valid UTF-8 getting lost on the way
    // would therefore show.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131);

    // The empty list keeps the place of `content` until `put_bytes` supplies the octets.
    // `json_string` adds the quotes and escapes, which is why the path has none in the format.
    auto write = RawObject::parse(fmt::format(R"({{"cmd":"write_file_bytes","path":{},"content":[]}})", json_string(path)));
    ASSERT_TRUE(write);
    write->put_bytes("content", bytes);
    auto sink = std::make_shared<Sink>();
    // Goes to `route` with the parsed object, since the attached octets would have no place in the
    // text that `call` takes.
    router.route(std::move(*write), own(), sink);
    Reply w = sink->wait();
    EXPECT_TRUE(w.ok) << w.payload;

    // Asks to keep the bytes, so the checks below can see that they came as octets with an empty
    // payload.
    Reply r = call(fmt::format(R"({{"cmd":"read_audio_file","path":{}}})", json_string(path)), own(), true);
    ASSERT_TRUE(r.ok) << r.payload;
    ASSERT_TRUE(r.bytes);
    EXPECT_TRUE(r.payload.empty());
    EXPECT_EQ(*r.bytes, bytes);

    // The same through the page service, and a byte list given as a JSON array still decodes.
    auto svc = RawObject::parse(fmt::format(R"({{"cmd":"host:fs.write_file","path":{},"contents":[]}})", json_string(path)));
    // The page service calls this argument `contents`, the command calls it `content`; the octets
    // must go under the right name.
    svc->put_bytes("contents", {1, 2, 3});
    sink = std::make_shared<Sink>();
    router.route(std::move(*svc), own(), sink);
    EXPECT_TRUE(sink->wait().ok);
    // Here `call` turns the octets into a JSON list, so three bytes read as `[1,2,3]`.
    EXPECT_EQ(call(fmt::format(R"({{"cmd":"host:fs.read_file","path":{}}})", json_string(path)), own()).payload, "[1,2,3]");
    EXPECT_TRUE(call(fmt::format(R"({{"cmd":"write_file_bytes","path":{},"content":[9]}})", json_string(path)), own()).ok);
    // The one byte written last is all that is left, so writing replaces the file's earlier
    // content and doesn't add to it.
    EXPECT_EQ(call(fmt::format(R"({{"cmd":"read_audio_file","path":{}}})", json_string(path)), own()).payload, "[9]");
    // A text argument given as octets is refused with the wording of a JSON array.
    auto odd = RawObject::parse(R"({"cmd":"read_audio_file","path":[]})");
    // A path given as octets must not be taken as text; it fails just as a JSON list in that place
    // would.
    odd->put_bytes("path", {47});
    sink = std::make_shared<Sink>();
    router.route(std::move(*odd), own(), sink);
    Reply e = sink->wait();
    EXPECT_FALSE(e.ok);
    EXPECT_NE(e.payload.find("invalid type: sequence, expected a string"), std::string::npos) << e.payload;
}

// A request body held in memory, read in pieces of at most `piece` bytes; counts what was read and
// the most the process had allocated while it was read.
struct Body {
    explicit Body(std::string data, std::size_t piece = 65536) : data(std::move(data)), piece(piece) {}
    std::string data;
    std::size_t piece;
    std::size_t at = 0;
    std::size_t peak = 0;
    bridge::BodySource source() {
        return [this](char* buf, std::size_t n) -> std::ptrdiff_t {
            auto info = ::mallinfo2();
            peak = std::max(peak, info.uordblks + info.hblkhd);
            n = std::min({n, piece, data.size() - at});
            std::memcpy(buf, data.data() + at, n);
            at += n;
            return static_cast<std::ptrdiff_t>(n);
        };
    }
};

class CallRequestTest : public RouterTest {
protected:
    static constexpr std::string_view kOwn = "0123456789abcdef0123456789abcdef0123456789abcdef";
    static constexpr std::string_view kGrant = "fedcba9876543210fedcba9876543210fedcba9876543210";

    static bridge::CallRequest request(std::string key = std::string(kOwn)) {
        bridge::CallRequest r;
        r.method = "POST";
        r.content_type = std::string(bridge::kCallType);
        r.key = std::move(key);
        return r;
    }

    Reply serve(bridge::CallRequest r, Body& body, Caller from = own("main", KeyKind::none)) {
        r.body = body.source();
        auto sink = std::make_shared<Sink>();
        bridge::serve_call(router, r, std::move(from), {kOwn, kGrant}, sink);
        Reply reply = sink->wait();
        EXPECT_EQ(sink->count(), 1u);
        to_json_payload(reply);
        return reply;
    }
};

TEST_F(CallRequestTest, DeclaredLengthsAreDigitsThatAddUpWithoutWrapping) {
    test::TempDir dir;
    std::string path = (dir / "out.bin").string();
    std::string envelope = fmt::format(R"({{"cmd":"write_file_bytes","path":{},"content":[]}})", json_string(path));
    std::string n = std::to_string(envelope.size());
    const std::string bad = "invalid call message: bad byte-list header";
    struct {
        const char* what;
        std::string octets, json, tail;
        std::string reply;  // "" for success
    } cases[] = {
        {"well formed", "content:3", n, "abc", ""},
        {"a name percent-encoded", "cont%65nt:3", n, "abc", ""},
        {"envelope length -1", "content:3", "-1", "abc", bad},
        {"envelope length 2^64 - 1", "content:3", "18446744073709551615", "abc", bad},
        {"byte list 2^64 - 1", "content:18446744073709551615", n, "abc", bad},
        {"byte list -1", "content:-1", n, "abc", bad},
        {"two lengths whose sum wraps to 2", "content:18446744073709551615,x:3", n, "abc", bad},
        {"a sign", "content:+3", n, "abc", bad},
        {"a blank", "content: 3", n, "abc", bad},
        {"envelope length with a blank", "content:3", " " + n, "abc", bad},
        {"hexadecimal", "content:0x3", n, "abc", bad},
        {"no length", "content", n, "abc", bad},
        {"no envelope length", "content:3", "", "abc", bad},
        {"an envelope length alone", "", n, "abc", bad},
        {"over the limit", "content:2147483648", n, "abc", bad},
        {"a body shorter than declared", "content:4", n, "abc",
         "invalid call message: the body is shorter than its header says"},
        {"a body longer than declared", "content:2", n, "abc",
         "invalid call message: the body is longer than its header says"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = request();
        r.octets = c.octets;
        r.json_length = c.json;
        Body body(envelope + c.tail);
        Reply reply = serve(r, body);
        EXPECT_EQ(reply.ok, c.reply.empty()) << reply.payload;
        if (!c.reply.empty()) EXPECT_EQ(reply.payload, c.reply);
    }
    std::ifstream in(path, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "abc");
}

TEST_F(CallRequestTest, TheKeyIsCheckedBeforeAnythingIsRead) {
    const std::string envelope = R"({"cmd":"host:window.label"})";
    struct {
        const char* what;
        std::string key, method, type;
        Caller from;
        bool ok;
        std::string reply;
    } cases[] = {
        {"own key", std::string(kOwn), "POST", std::string(bridge::kCallType), own("main", KeyKind::none), true, R"("main")"},
        {"with a parameter", std::string(kOwn), "POST", std::string(bridge::kCallType) + "; charset=utf-8",
         own("main", KeyKind::none), true, R"("main")"},
        {"no key", "", "POST", std::string(bridge::kCallType), own("main", KeyKind::none), false,
         "a call without the window's key is not allowed on this page (app://localhost)"},
        {"a key of the right length that is not the window's", std::string(48, '0'), "POST",
         std::string(bridge::kCallType), Caller{WindowRef{"main", 1}, "app://localhost/", "http://127.0.0.1:9000", KeyKind::none},
         false, "a call without the window's key is not allowed on this page (http://127.0.0.1:9000)"},
        {"a prefix of the key", std::string(kOwn.substr(0, 47)), "POST", std::string(bridge::kCallType),
         own("main", KeyKind::none), false,
         "a call without the window's key is not allowed on this page (app://localhost)"},
        {"a form", std::string(kOwn), "POST", "application/x-www-form-urlencoded", own("main", KeyKind::none), false,
         "invalid call message: a call's content type is application/x-tolvany-call"},
        {"a multipart form", std::string(kOwn), "POST", "multipart/form-data; boundary=x", own("main", KeyKind::none),
         false, "invalid call message: a call's content type is application/x-tolvany-call"},
        {"plain text", std::string(kOwn), "POST", "text/plain;charset=UTF-8", own("main", KeyKind::none), false,
         "invalid call message: a call's content type is application/x-tolvany-call"},
        {"no content type", std::string(kOwn), "POST", "", own("main", KeyKind::none), false,
         "invalid call message: a call's content type is application/x-tolvany-call"},
        {"a GET", std::string(kOwn), "GET", std::string(bridge::kCallType), own("main", KeyKind::none), false,
         "invalid call message: a call is a POST with the message as its body"},
        {"the outside page's key on the program's page", std::string(kGrant), "POST", std::string(bridge::kCallType),
         own("main", KeyKind::none), false, "host:window.label is not allowed on this page (app://localhost)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = request(c.key);
        r.method = c.method;
        r.content_type = c.type;
        Body body(envelope);
        Reply reply = serve(r, body, c.from);
        EXPECT_EQ(reply.ok, c.ok);
        EXPECT_EQ(reply.payload, c.reply);
        if (c.reply.rfind("a call without", 0) == 0) EXPECT_EQ(body.at, 0u) << "nothing read before the key";
    }
}

TEST_F(CallRequestTest, NothingIsAllocatedBeyondWhatTheBodyHolds) {
    auto heap = [] {
        auto info = ::mallinfo2();
        return info.uordblks + info.hblkhd;
    };
    constexpr std::size_t kSlack = 8u << 20;
    const std::string envelope = R"({"cmd":"write_file_bytes","path":"/nonexistent/x","content":[]})";
    // Lengths near the limit with a short body: refused as short, with no large allocation.
    for (const auto& [octets, json] : std::vector<std::pair<std::string, std::string>>{
             {"content:2000000000", std::to_string(envelope.size())},
             {"content:1", "2000000000"},
             {"a:1000000000,b:1000000000", std::to_string(envelope.size())}}) {
        SCOPED_TRACE(octets + " " + json);
        auto r = request();
        r.octets = octets;
        r.json_length = json;
        Body body(envelope + "abc");
        std::size_t before = heap();
        Reply reply = serve(r, body);
        EXPECT_EQ(reply.payload, "invalid call message: the body is shorter than its header says");
        EXPECT_LT(body.peak, before + kSlack);
    }
    // A body without the key is never read, however large.
    Body large(std::string(300u << 20, 'x'));
    auto r = request("");
    EXPECT_FALSE(serve(r, large).ok);
    EXPECT_EQ(large.at, 0u);
    // A bare envelope stops at the limit: read no further than one piece past it.
    Body over("{\"cmd\":\"" + std::string(1u << 20, 'x') + "\"}", 4096);
    r = request();
    r.body = over.source();
    auto sink = std::make_shared<Sink>();
    bridge::serve_call(router, r, own("main", KeyKind::none), {kOwn, kGrant}, sink, 100000);
    EXPECT_EQ(sink->wait().payload, "invalid call message: the body is too large");
    EXPECT_LE(over.at, 100000u + 65536u);
}

TEST_F(CallRequestTest, AnExceptionOnTheWayIsOneErrorReply) {
    auto r = request();
    r.body = [](char*, std::size_t) -> std::ptrdiff_t { throw std::length_error("basic_string::_M_create"); };
    auto sink = std::make_shared<Sink>();
    bridge::serve_call(router, r, own("main", KeyKind::none), {kOwn, kGrant}, sink);
    Reply reply = sink->wait();
    EXPECT_EQ(sink->count(), 1u);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "the call failed: basic_string::_M_create");
    // A source that fails midway is a refusal too.
    r.body = [](char*, std::size_t) -> std::ptrdiff_t { return -1; };
    sink = std::make_shared<Sink>();
    bridge::serve_call(router, r, own("main", KeyKind::none), {kOwn, kGrant}, sink);
    EXPECT_EQ(sink->wait().payload, "invalid call message: the body could not be read");
}

// The table must hold these two names in this order. Lookup compares the whole name and its case,
// so the empty name, a different capital and the part before the bar all give null, which callers
// have to check for.
TEST(PluginTableTest, HoldsTheWebsocketExtensionByExactName) {
    std::vector<std::string> names;
    for (const auto& e : plugins::plugin_entries()) names.emplace_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"websocket|connect", "websocket|send"}));
    EXPECT_EQ(plugins::find_plugin(""), nullptr);
    EXPECT_EQ(plugins::find_plugin("websocket|Connect"), nullptr);
    EXPECT_EQ(plugins::find_plugin("websocket"), nullptr);
    EXPECT_NE(plugins::find_plugin("websocket|send"), nullptr);
}

}  // namespace
}  // namespace tolvany
