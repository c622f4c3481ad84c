// The pieces of run_edge_tts that need no connection, and the request token against the peer's
// own computation of it.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "command/edge_tts/edge_tts_command.hpp"
#include "command/edge_tts/token.hpp"
#include "core/settings.hpp"
#include "peer.hpp"

using namespace tolvany::edge_tts;
using namespace tolvany::test::edge_tts;

TEST(EdgeTtsProsody, Normalizes) {
    const std::pair<const char*, const char*> table[] = {
        {"default", "+0%"},      {"DEFAULT", "+0%"},
        {"DeFaUlT", "+0%"},      {"", "+0%"},
        {"   ", "+0%"},          {"0%", "+0%"},
        {"-20%", "-20%"},        {" 15% ", "+15%"},
        {"10", "+10"},           {"+25%", "+25%"},
        {"\t-40%\n", "-40%"},    {"\u3000 default\u2003", "+0%"},
        {"\u00a0\u00a0", "+0%"}, {"defaults", "+defaults"},
    };
    for (const auto& [in, out] : table) EXPECT_EQ(normalize_prosody_value(in), out) << '"' << in << '"';
}

TEST(EdgeTtsSsml, EscapesInOrderAndBuildsTheDocument) {
    EXPECT_EQ(escape_ssml_text("a<b & c>d"), "a&lt;b &amp; c&gt;d");
    EXPECT_EQ(escape_ssml_text("&lt;"), "&amp;lt;");
    EXPECT_EQ(escape_ssml_text("'\""), "'\"");
    EdgeTtsOptions o;
    o.voice = "zh-CN-XiaoyiNeural";
    o.rate = "+25%";
    o.volume = "-10%";
    EXPECT_EQ(ssml_document(o, "1<2"),
              "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'>"
              "<voice name='zh-CN-XiaoyiNeural'><prosody pitch='+0Hz' rate='+25%' volume='-10%'>1&lt;2</prosody>"
              "</voice></speak>");
}

TEST(EdgeTtsAudio, AcceptsOnlyWellFormedAudioMessages) {
    auto msg = [](std::uint16_t n, const std::string& header, const std::string& payload) {
        std::string m;
        m += static_cast<char>(n >> 8);
        m += static_cast<char>(n & 0xFF);
        return m + header + payload;
    };
    const std::string h = "X-RequestId:1\r\nPath:audio\r\n";
    const auto n = static_cast<std::uint16_t>(h.size());
    struct Row {
        const char* name;
        std::string message;
        std::optional<std::string> payload;
    };
    const Row rows[] = {
        {"audio", msg(n, h, "MP3"), "MP3"},
        {"header only", msg(n, h, ""), ""},
        {"one byte", std::string(1, '\0'), std::nullopt},
        {"empty", "", std::nullopt},
        {"header length 9", msg(9, "Path:audi", "o\r\nMP3"), std::nullopt},
        {"header longer than message", msg(200, h, "MP3"), std::nullopt},
        {"other path", msg(15, "Path:metadata\r\n", "Path:audio"), std::nullopt},
        {"marker outside header", msg(10, "X-Other:ab", "Path:audio"), std::nullopt},
        {"exactly 10 bytes", msg(10, "Path:audio", "x"), "x"},
    };
    for (const auto& r : rows) {
        auto got = audio_payload(r.message);
        ASSERT_EQ(got.has_value(), r.payload.has_value()) << r.name;
        if (got) {
            EXPECT_EQ(std::string(*got), *r.payload) << r.name;
        }
    }
}

TEST(EdgeTtsDate, FormatsLikeJavaScript) {
    EXPECT_EQ(js_utc_date_string(1797730570), "Sun Dec 20 2026 01:36:10 GMT+0000 (Coordinated Universal Time)");
    EXPECT_EQ(js_utc_date_string(0), "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)");
    EXPECT_EQ(js_utc_date_string(951782400), "Tue Feb 29 2000 00:00:00 GMT+0000 (Coordinated Universal Time)");
    const std::string muid = random_muid();
    EXPECT_EQ(muid.size(), 32u);
    EXPECT_EQ(muid.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(muid, random_muid());
}

class EdgeTtsToken : public ::testing::Test {
protected:
    void SetUp() override {
        auto v = token_values_from_settings();
        ASSERT_TRUE(v) << v.error();
        values_ = *v;
        client_ = tolvany::setting_text("edge_tts.trusted_client_token");
    }
    TokenValues values_;
    std::string client_;
};

TEST_F(EdgeTtsToken, MatchesThePeersIndependentComputation) {
    // Window starts, last seconds of a window, the present era and far ahead.
    const std::vector<std::int64_t> times = {0,          299,        300,        1700000000, 1797730570,
                                             1797730799, 1797730800, 2000000000, 4102444800, 1234567891};
    const std::vector<std::string> clients = {client_, "00000000000000000000000000000000",
                                              "0123456789ABCDEF0123456789ABCDEF"};
    for (const auto& client : clients) {
        std::vector<std::string> argv = {"node", (peers_dir() / "token.js").string(), peer_files().values.string(),
                                         client};
        for (auto t : times) argv.push_back(std::to_string(t));
        auto r = run_program(argv);
        ASSERT_EQ(r.exit_code, 0);
        std::istringstream lines(r.out);
        for (auto t : times) {
            std::string want;
            std::getline(lines, want);
            EXPECT_EQ(sec_ms_gec_token_at(t, client, values_), want) << "t=" << t << " client=" << client;
        }
    }
}

TEST_F(EdgeTtsToken, HasTheFormAndFollowsTheTimeWindow) {
    const std::int64_t start = 1797730500;  // a window start for 300 s windows
    ASSERT_EQ(token_time_value(start, 300) % (300ULL * 10000000ULL), 0u);
    EXPECT_EQ(token_time_value(start, 300), (start + 11644473600LL) * 10000000ULL);
    const std::string t = sec_ms_gec_token_at(start, client_, values_);
    ASSERT_EQ(t.size(), 81u);
    EXPECT_EQ(t[16], '-');
    EXPECT_EQ((t.substr(0, 16) + t.substr(17)).find_first_not_of("0123456789ABCDEF"), std::string::npos);

    // The digest part is SHA-256 of the prefix followed by the decimal time value and the client token.
    std::string input = values_.prefix + std::to_string(token_time_value(start, 300)) + client_;
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), d);
    EXPECT_EQ(t.substr(17), hex_upper(d));

    EXPECT_EQ(sec_ms_gec_token_at(start + 299, client_, values_), t);
    const std::string next = sec_ms_gec_token_at(start + 300, client_, values_);
    EXPECT_NE(next.substr(0, 16), t.substr(0, 16));
    EXPECT_NE(next.substr(17), t.substr(17));
    for (std::size_t i = 0; i < client_.size(); i += 7) {
        std::string other = client_;
        other[i] = other[i] == 'A' ? 'B' : 'A';
        const std::string changed = sec_ms_gec_token_at(start, other, values_);
        EXPECT_NE(changed.substr(0, 16), t.substr(0, 16)) << i;
        EXPECT_NE(changed.substr(17), t.substr(17)) << i;
    }
}

TEST_F(EdgeTtsToken, RefusesMalformedValues) {
    const std::pair<const char*, const char*> table[] = {
        {R"({"prefix":"00"})", "invalid setting edge_tts.token.prefix"},
        {R"({"window_seconds":0})", "invalid setting edge_tts.token.window_seconds"},
        {R"({"m":[1,2,3]})", "invalid setting edge_tts.token.m"},
        {R"({"c":[1,2,3,4,5,6,7,8,9,10,11,4294967296]})", "invalid setting edge_tts.token.c"},
        {R"({"lanes":[[1,2]]})", "invalid setting edge_tts.token.lanes"},
    };
    for (const auto& [patch, error] : table) {
        nlohmann::json j = *tolvany::setting("edge_tts.token");
        j.merge_patch(nlohmann::json::parse(patch));
        auto r = token_values_from_json(j);
        ASSERT_FALSE(r) << patch;
        EXPECT_EQ(r.error(), error);
    }
}
