// get_tiktok_live_stream_url against a local room page (HTTP) and a local room-information
// interface over TLS with a test CA (tests/peers/tiktok_lookup/server.js).
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/tiktok_live/stream_lookup.hpp"
#include "core/settings.hpp"
#include "node_peer.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using nlohmann::json;
using test::NodePeer;

class StreamLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        certs_ = new test::TempDir();
        test::make_test_certs(certs_->str());
        peer_ = new NodePeer("tiktok_lookup/server.js", {certs_->str()});
    }
    static void TearDownTestSuite() {
        delete peer_;
        delete certs_;
        peer_ = nullptr;
        certs_ = nullptr;
    }
    void SetUp() override {
        ::setenv("CURL_CA_BUNDLE", (certs_->path() / "ca.pem").c_str(), 1);
        load_settings_for_test(json{{"tiktok_live",
                                     {{"referer", "https://www.tiktok.test/"},
                                      {"room_info_host", fmt::format("localhost:{}", peer_->port("api"))}}}}
                                   .dump());
    }
    static std::string room(const std::string& name) {
        return fmt::format("http://127.0.0.1:{}/room/{}", peer_->port("page"), name);
    }
    static Reply lookup(const std::string& name) {
        return test::call("get_tiktok_live_stream_url", json{{"liveUrl", room(name)}}.dump(), std::chrono::seconds(60));
    }
    // The last request the peer saw on `side` whose path or room id matches.
    static std::optional<json> request(const std::string& side, const std::string& path) {
        return peer_->wait_for([&](const json& e) {
            return e.value("event", "") == "request" && e.value("side", "") == side && e.value("path", "") == path;
        });
    }
    static test::TempDir* certs_;
    static NodePeer* peer_;
};
test::TempDir* StreamLookup::certs_ = nullptr;
NodePeer* StreamLookup::peer_ = nullptr;

TEST_F(StreamLookup, Results) {
    struct Case {
        const char* room;
        const char* reply;  // the whole JSON text, in key order
    } cases[] = {
        {"full",
         R"({"flv_url":"https://pull.test/hd.flv","m3u8_url":"https://pull.test/live.m3u8","nickname":"Nick",)"
         R"("signature":"Sig","title":"Live!","avatar_larger":"https://img.test/a.jpg","enter_count":120,)"
         R"("user_count":33,"status":2,"unique_id":"host_1","sec_uid":"SEC1","room_id":"7001"})"},
        {"regex",
         R"({"flv_url":"https://pull.test/7312.flv","m3u8_url":null,"nickname":null,"signature":null,"title":null,)"
         R"("avatar_larger":null,"enter_count":null,"user_count":null,"status":null,"unique_id":null,"sec_uid":null,)"
         R"("room_id":"7312"})"},
        // Counts that are negative or fractional, and a fractional status, are absent; a stream_url
        // without addresses is no error.
        {"counts",
         R"({"flv_url":null,"m3u8_url":null,"nickname":null,"signature":null,"title":null,"avatar_larger":null,)"
         R"("enter_count":null,"user_count":null,"status":null,"unique_id":null,"sec_uid":null,"room_id":"7002"})"},
        // No stream_url: the addresses come from the page's stream data (an object, or its text),
        // a nickname that is no text is absent.
        {"embedded",
         R"({"flv_url":"https://pull.test/inner.flv","m3u8_url":"https://pull.test/inner.m3u8","nickname":null,)"
         R"("signature":null,"title":null,"avatar_larger":null,"enter_count":null,"user_count":null,"status":null,)"
         R"("unique_id":null,"sec_uid":null,"room_id":"7003"})"},
        {"embeddedText",
         R"({"flv_url":"https://pull.test/inner.flv","m3u8_url":"https://pull.test/inner.m3u8","nickname":null,)"
         R"("signature":null,"title":null,"avatar_larger":null,"enter_count":null,"user_count":null,"status":null,)"
         R"("unique_id":null,"sec_uid":null,"room_id":"7003"})"},
        {"oddId",
         R"({"flv_url":null,"m3u8_url":"https://pull.test/odd.m3u8","nickname":null,"signature":null,"title":null,)"
         R"("avatar_larger":null,"enter_count":null,"user_count":null,"status":null,"unique_id":null,"sec_uid":null,)"
         R"("room_id":"7005&aid=1 x#"})"},
    };
    for (const auto& c : cases) {
        auto r = lookup(c.room);
        ASSERT_TRUE(r.ok) << c.room << ": " << r.payload;
        EXPECT_EQ(r.payload, c.reply) << c.room;
    }
    // The room id travels encoded: the interface saw exactly one room_id, equal to it, and aid=1988.
    auto odd = peer_->wait_for([](const json& e) {
        return e.value("side", "") == "api" && e["query"].value("room_id", "") == "7005&aid=1 x#";
    });
    ASSERT_TRUE(odd.has_value());
    EXPECT_EQ((*odd)["rawQuery"], "?aid=1988&room_id=7005%26aid%3D1%20x%23");
}

TEST_F(StreamLookup, Failures) {
    struct Case {
        const char* room;
        std::string text;  // the whole error text, or its start when it ends in "…"
    } cases[] = {
        {"nothing", "未能获取 stream_url 或 stream_data 数据"},
        {"outerBad", "解析 stream_data 外层失败: …"},
        {"innerMissing", "pull_data.stream_data 字段不存在或不是字符串"},
        {"innerBad", "解析 stream_data 内层失败: …"},
        {"badApi", "解析推流接口返回失败: …"},
        {"noId", "未能提取 room_id，HTML 片段: <html>PAGE-MARKER …"},
    };
    for (const auto& c : cases) {
        auto r = lookup(c.room);
        ASSERT_FALSE(r.ok) << c.room << ": " << r.payload;
        const std::string ellipsis = "…";
        if (c.text.size() > ellipsis.size() && c.text.compare(c.text.size() - ellipsis.size(), ellipsis.size(), ellipsis) == 0) {
            auto start = c.text.substr(0, c.text.size() - ellipsis.size());
            EXPECT_EQ(r.payload.rfind(start, 0), 0u) << c.room << ": " << r.payload;
        } else {
            EXPECT_EQ(r.payload, c.text) << c.room;
        }
    }
    // The page of 12 000 characters is not carried whole, only a short excerpt.
    auto no_id = lookup("noId");
    EXPECT_LT(no_id.payload.size(), 400u) << no_id.payload;

    auto closed = test::call("get_tiktok_live_stream_url", R"({"liveUrl": "http://127.0.0.1:1/room/full"})");
    ASSERT_FALSE(closed.ok);
    EXPECT_EQ(closed.payload.rfind("请求直播间失败: ", 0), 0u) << closed.payload;

    // The interface's certificate must be trusted: without the test CA the request fails.
    ::unsetenv("CURL_CA_BUNDLE");
    ::setenv("SSL_CERT_FILE", "/nonexistent.pem", 1);
    auto untrusted = lookup("full");
    ASSERT_FALSE(untrusted.ok);
    EXPECT_EQ(untrusted.payload.rfind("请求推流接口失败: ", 0), 0u) << untrusted.payload;
}

TEST_F(StreamLookup, PageRequestHeadersInOrderAndNoPageLogged) {
    testing::internal::CaptureStdout();
    auto r = lookup("full");
    auto out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(out.find("PAGE-MARKER"), std::string::npos) << out;
    EXPECT_NE(out.find("live_url==: " + room("full")), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("请求推流地址:https://localhost:{}/webcast/room/info/?aid=1988&room_id=7001",
                                   peer_->port("api"))),
              std::string::npos)
        << out;

    auto seen = request("page", "/room/full");
    ASSERT_TRUE(seen.has_value());
    std::vector<std::pair<std::string, std::string>> sent;
    const auto& raw = (*seen)["rawHeaders"];
    for (std::size_t i = 0; i + 1 < raw.size(); i += 2)
        if (raw[i] != "Host") sent.emplace_back(raw[i], raw[i + 1]);
    const std::vector<std::pair<std::string, std::string>> want = {
        {"Sec-Ch-Ua", R"("Not/A)Brand";v="8", "Chromium";v="126")"},
        {"Sec-Ch-Ua-Mobile", "?0"},
        {"Sec-Ch-Ua-Platform", R"("Linux")"},
        {"Accept-Language", "en-US"},
        {"Upgrade-Insecure-Requests", "1"},
        {"User-Agent",
         "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.6478.127 Safari/537.36"},
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,*/*;q=0.8,"
         "application/signed-exchange;v=b3;q=0.7"},
        {"Sec-Fetch-Site", "none"},
        {"Sec-Fetch-Mode", "navigate"},
        {"Sec-Fetch-User", "?1"},
        {"Sec-Fetch-Dest", "document"},
        {"Priority", "u=0, i"},
        {"Referer", "https://www.tiktok.test/"},
    };
    EXPECT_EQ(sent, want);

    auto api = request("api", "/webcast/room/info/");
    ASSERT_TRUE(api.has_value());
    for (std::size_t i = 0; i + 1 < (*api)["rawHeaders"].size(); i += 2)
        EXPECT_NE((*api)["rawHeaders"][i], "Referer") << "the interface request carries no extra headers";
}

TEST(StreamLookupParts, ExcerptAndEmbeddedFallbacks) {
    EXPECT_EQ(tiktok_live::excerpt("short"), "short");
    auto cut = tiktok_live::excerpt(std::string(150, 'a') + std::string(100, 'x') + "直播", 200);
    EXPECT_EQ(cut, std::string(150, 'a') + std::string(50, 'x') + "…");
    // Never cut inside a character.
    EXPECT_EQ(tiktok_live::excerpt("直播间", 2), "直播…");

    // The first text among the FLV addresses, in the document's order.
    auto answer = nlohmann::ordered_json::parse(R"({"data":{"stream_url":{"flv_pull_url":{"z":null,"y":"Y","a":"A"}}}})");
    tiktok_live::StreamUrl s;
    ASSERT_TRUE(tiktok_live::fill_stream_addresses(answer, std::nullopt, s).ok());
    EXPECT_EQ(s.flv_url, "Y");
    EXPECT_FALSE(s.m3u8_url);
}

}  // namespace
}  // namespace tolvany
