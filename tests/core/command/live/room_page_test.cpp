// get_live_html against the loopback room-page peer (tests/peers/douyin/room_server.js), through
// the dispatcher the page uses.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/live/room_page.hpp"
#include "core/settings.hpp"
#include "node_peer.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using nlohmann::json;
using test::NodePeer;

// Used for two opposite checks: the peer must receive this line unchanged, and the log must not
// contain its first value.
constexpr const char* kCookie = "sessionid=s3cr3t-cookie-line; odin_tt=abc";

// One Node process serves the whole suite, since starting it for each test would be slow. Its
// event list therefore keeps growing across tests, and a test that looks for its own request has
// to count the earlier ones first. Settings are loaded anew before each test because some tests
// replace them.
class RoomPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        peer_ = new NodePeer("douyin/room_server.js", {"--room", "7312", "--unique", "7400123", "--ttwid", "TTWID-final"});
    }
    static void TearDownTestSuite() {
        delete peer_;
        peer_ = nullptr;
    }
    void SetUp() override {
        load_settings_for_test(json{{"live", {{"cookie", kCookie}, {"referer", "https://live.douyin.com/0?a=1"}}}}.dump());
    }
    static std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(peer_->port()) + path; }
    static Reply fetch(const std::string& path) {
        return test::call("get_live_html", json{{"url", url(path)}}.dump(), std::chrono::seconds(60));
    }
    static json value(const Reply& r) {
        EXPECT_TRUE(r.ok) << r.payload;
        return json::parse(r.payload);
    }
    static std::size_t requests_to(const std::string& path) {
        std::size_t n = 0;
        for (const auto& e : peer_->events())
            if (e.value("event", "") == "request" && e.value("path", "") == path) ++n;
        return n;
    }
    // The request headers the peer recorded for the last request to `path`, once it has recorded
    // more than `seen` such requests: its event line may come in after the reply.
    static std::vector<std::pair<std::string, std::string>> headers_of(const std::string& path, std::size_t seen) {
        // Polls every 20 ms for up to 30 seconds. If the event never comes, the loop just ends and
        // the result is whatever was recorded earlier, or empty, so the caller's checks fail
        // instead of the test hanging.
        for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             requests_to(path) <= seen && std::chrono::steady_clock::now() < end;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : peer_->events())
            if (e.value("event", "") == "request" && e.value("path", "") == path) {
                // Each matching request replaces the one before it, which leaves the headers of
                // the last.
                out.clear();
                auto raw = e["rawHeaders"];
                // The raw list is flat, with names and values taking turns, and keeps order and
                // letter case. Two entries make one pair, and i + 1 guards against a name without
                // a value.
                for (std::size_t i = 0; i + 1 < raw.size(); i += 2) out.emplace_back(raw[i], raw[i + 1]);
            }
        return out;
    }
    static NodePeer* peer_;
};
NodePeer* RoomPage::peer_ = nullptr;

TEST_F(RoomPage, LiveRoomGivesTheRoomObjectTheFinalTtwidAndTheVisitorId) {
    auto v = value(fetch("/live"));
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v.begin().key(), "room_info");
    EXPECT_EQ(v["ttwid"], "TTWID-final");
    EXPECT_EQ(v["unique_id"], "7400123");
    // room_info is a string that itself holds JSON, so it takes a second parse.
    auto room = json::parse(v["room_info"].get<std::string>());
    EXPECT_EQ(room["id_str"], "7312");
    EXPECT_EQ(room["status"], 2);
    EXPECT_EQ(room["owner"]["nickname"], "主播小美");
    EXPECT_EQ(room["owner"]["avatar_thumb"]["url_list"][0], "https://p3.example.test/avatar.jpeg");
    EXPECT_EQ(room["stats"]["total_user_str"], "3.4万");
    EXPECT_TRUE(room["stream_url"]["flv_pull_url"].contains("SD1"));
}

TEST_F(RoomPage, SendsTheBrowserHeadersInOrderWithLowerCaseNames) {
    // Counted before the fetch, because other tests request the same path and headers_of must wait
    // for a newer event than theirs.
    auto seen = requests_to("/live");
    value(fetch("/live"));
    auto h = headers_of("/live", seen);
    ASSERT_FALSE(h.empty());
    EXPECT_EQ(h.front().first, "Host");
    // Host carries the peer's port, which changes from run to run, so it is checked by name and
    // taken out before the comparison.
    h.erase(h.begin());
    const std::vector<std::pair<std::string, std::string>> want = {
        {"accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7"},
        {"accept-language", "zh-CN,zh;q=0.9,en;q=0.8"},
        {"cache-control", "max-age=0"},
        {"cookie", kCookie},
        {"priority", "u=0, i"},
        {"referer", "https://live.douyin.com/0?a=1"},
        {"sec-ch-ua", R"("Chromium";v="124", "Google Chrome";v="124", "Not-A.Brand";v="99")"},
        {"sec-ch-ua-mobile", "?0"},
        {"sec-ch-ua-platform", R"("macOS")"},
        {"sec-fetch-dest", "document"},
        {"sec-fetch-mode", "navigate"},
        {"sec-fetch-site", "same-origin"},
        {"sec-fetch-user", "?1"},
        {"upgrade-insecure-requests", "1"},
        {"user-agent",
         "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 "
         "Safari/537.36"},
    };
    // Compares order, letter case and values in one go, and also fails on any header beyond the
    // list.
    EXPECT_EQ(h, want);
}

// A page without the cookie still succeeds and gives an empty ttwid. After a redirect, the value
// from the final page wins over the one set on the way.
TEST_F(RoomPage, TtwidIsTheLastOneOfTheFinalResponse) {
    struct Case {
        const char* path;
        const char* ttwid;
    } cases[] = {
        {"/live-two-ttwid", "TTWID-final"},
        {"/no-ttwid", ""},
        {"/redirect", "TTWID-final"},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        // The redirect ends at /live, so the requests to that path are counted right before this
        // case runs.
        if (std::string(c.path) == "/redirect") seen = requests_to("/live");
        auto v = value(fetch(c.path));
        EXPECT_EQ(v["ttwid"], c.ttwid) << c.path;
        EXPECT_EQ(v["unique_id"], "7400123") << c.path;
    }
    // The cookie the redirect set travels on with the redirected request.
    bool carried = false;
    for (const auto& [name, value] : headers_of("/live", seen))
        if (name == "Cookie" && value.find("ttwid=from-redirect") != std::string::npos) carried = true;
    EXPECT_TRUE(carried);
}

// Once the live has ended, room_info holds the anchor's object instead of the room's, and the
// visitor id is empty. Callers can tell the two apart by the missing status.
TEST_F(RoomPage, EndedLiveGivesTheAnchorObjectAndNoVisitorId) {
    auto v = value(fetch("/ended"));
    EXPECT_EQ(v["unique_id"], "");
    EXPECT_EQ(v["ttwid"], "TTWID-final");
    auto anchor = json::parse(v["room_info"].get<std::string>());
    EXPECT_EQ(anchor["id_str"], "99887766");
    EXPECT_EQ(anchor["signature"], "明天见");
    EXPECT_FALSE(anchor.contains("status"));
}

// The 41 sits inside linkmic here. Looking for the number anywhere in the page would take this
// room for an ended one and lose its visitor id.
TEST_F(RoomPage, AStatusOf41ElsewhereIsNoEndedLive) {
    auto v = value(fetch("/status41"));
    EXPECT_EQ(v["unique_id"], "7400123");
    EXPECT_EQ(json::parse(v["room_info"].get<std::string>())["linkmic"]["status"], 41);
}

TEST_F(RoomPage, MegabytePageIsCutWithoutTrouble) {
    auto v = value(fetch("/mega"));
    auto room = json::parse(v["room_info"].get<std::string>());
    // size() counts bytes, so 350000 characters of three bytes each give 1050000. The exact figure
    // shows that nothing was cut off; a pattern matcher that recurses for each character could run
    // out of stack at this length.
    EXPECT_EQ(room["title"].get<std::string>().size(), 350000u * 3);
    EXPECT_EQ(v["unique_id"], "7400123");
}

TEST_F(RoomPage, PagesWithoutTheRoomDataFail) {
    // Missing data, a captcha page and an unknown path end in the same fixed text, so the caller
    // cannot tell the causes apart.
    for (const char* path : {"/no-unique-id", "/captcha", "/no-such-page"})
        EXPECT_EQ(fetch(path).payload, "This failed!") << path;
    auto r = test::call("get_live_html", json{{"url", "http://127.0.0.1:1/live"}}.dump());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, "This failed!");
}

// Line breaks would add headers of their own, and other control characters such as 0x01 and 0x7f
// are refused with them. The tab is the exception, as HTTP allows it inside a header value.
TEST_F(RoomPage, ACookieSettingWithALineBreakIsRefusedBeforeAnythingIsSent) {
    for (const char* bad : {"a=1\r\nx-injected: 1", "a=1\nb", "a=\x01", "a=\x7f"}) {
        load_settings_for_test(json{{"live", {{"cookie", bad}}}}.dump());
        const auto before = peer_->events().size();
        EXPECT_EQ(fetch("/live").payload, "This failed!") << bad;
        // An unchanged event count shows that the refusal comes before the peer is contacted, not
        // from its answer.
        EXPECT_EQ(peer_->events().size(), before);
    }
    load_settings_for_test(json{{"live", {{"cookie", "a=1;\tb=2"}}}}.dump());
    EXPECT_TRUE(fetch("/live").ok);
}

TEST_F(RoomPage, TheLogNamesTheAddressButNeverACookieValue) {
    ::testing::internal::CaptureStdout();
    value(fetch("/live"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("获取直播间的room_info: " + url("/live")), std::string::npos) << out;
    // The label has to be there, so the two checks below cannot pass merely because the cookie
    // line was never logged.
    EXPECT_NE(out.find("cookies: ttwid value:"), std::string::npos) << out;
    EXPECT_EQ(out.find("s3cr3t"), std::string::npos) << out;
    EXPECT_EQ(out.find("TTWID-final"), std::string::npos) << out;
}

// Calls the parser directly, without the peer. The cut ends before toolbar_data, which leaves the
// room object open, so a closing brace is added after {"k":1}. The ttwid is not looked up in the
// page: the second argument comes back as it is.
TEST(RoomPageText, TheCapturedObjectGetsItsBraceAndPlainQuotes) {
    std::string page =
        R"(x\"roomInfo\":{\"room\":{\"id_str\":\"1\",\"title\":\"a\\\"b\u00e9\",\"o\":{\"k\":1},\"toolbar_data\":{}}y\"user_unique_id\":\"77\"})";
    auto r = live::parse_room_page(page, "t");
    ASSERT_TRUE(r.ok()) << r.error();
    // \\\" (an escaped backslash before an escaped quote) keeps its backslashes; \u00e9 stays.
    EXPECT_EQ(r->room_info, R"({"id_str":"1","title":"a\\"b\u00e9","o":{"k":1}})");
    EXPECT_EQ(r->unique_id, "77");
    EXPECT_EQ(r->ttwid, "t");
}

TEST(Greeting, GreetsFromCpp) {
    auto r = test::call("greet_you", R"({"name":"abc"})");
    ASSERT_TRUE(r.ok);
    // The payload is a JSON string with its quotes, so it is parsed before it is compared.
    EXPECT_EQ(json::parse(r.payload), "Hello, abc! You've been greeted from C++!");
}

}  // namespace
}  // namespace tolvany
