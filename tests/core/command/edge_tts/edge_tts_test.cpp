// run_edge_tts through the real dispatcher against the local read-aloud peer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <mpg123.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "command/edge_tts/edge_tts_command.hpp"
#include "core/settings.hpp"
#include "peer.hpp"
#include "testkit.hpp"

namespace fs = std::filesystem;
using namespace tolvany;
using namespace tolvany::test::edge_tts;
using ::testing::HasSubstr;

namespace {

// Opened in binary so that audio compares byte for byte. A file that cannot be opened gives an
// empty string and no error.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A folder that does not exist gives an empty list. Sorting is needed because directory_iterator
// promises no order, while the tests compare whole lists.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Defaults for a plain request, so a test states only the fields it is about.
struct Line {
    std::string text = "Welcome to the live room.";
    std::string voice = "zh-CN-XiaoyiNeural";
    std::string rate = "+0%";
    std::string volume = "+0%";
};

// Goes through the dispatcher with JSON arguments, so parsing and error wrapping are covered along
// with the synthesis.
Reply synthesize(const fs::path& out, const Line& l = {}) {
    nlohmann::json args = {
        {"text", l.text}, {"outputfile", out.string()}, {"voice", l.voice}, {"rate", l.rate}, {"volume", l.volume}};
    return tolvany::test::call("run_edge_tts", args.dump());
}

// Decodes an mp3 with libmpg123: the number of samples and the sample rate.
std::pair<long, long> decode_mp3(const fs::path& p) {
    mpg123_init();
    int err = 0;
    mpg123_handle* h = mpg123_new(nullptr, &err);
    // A decoder or file that cannot be opened gives -1 samples, which fails the caller's length
    // check.
    if (!h || mpg123_open(h, p.c_str()) != MPG123_OK) return {-1, 0};
    long rate = 0;
    int channels = 0, encoding = 0;
    mpg123_getformat(h, &rate, &channels, &encoding);
    std::vector<unsigned char> buf(65536);
    long samples = 0;
    std::size_t done = 0;
    int rc;
    // MPG123_NEW_FORMAT announces the stream's format and is not an end, so reading goes on. The
    // decoder's default output is 16-bit, hence two bytes for each sample.
    while ((rc = mpg123_read(h, buf.data(), buf.size(), &done)) == MPG123_OK || rc == MPG123_NEW_FORMAT)
        samples += static_cast<long>(done / 2);
    // The call that ends the loop can still deliver bytes, so they are added here.
    samples += static_cast<long>(done / 2);
    // Any ending other than a regular end of stream counts as a failed decode.
    if (rc != MPG123_DONE) samples = -1;
    mpg123_getformat(h, &rate, &channels, &encoding);
    mpg123_close(h);
    mpg123_delete(h);
    return {samples, rate};
}

// Fixture that pairs a local peer with settings pointing at it. A test first calls start with a
// scenario, then synthesizes, then reads the peer's events or the files in the temporary folder.
class EdgeTts : public ::testing::Test {
protected:
    void start(const std::string& scenario, std::uint64_t timeout_ms = 120000, std::uint64_t connect_ms = 30000,
               const std::vector<std::string>& extra = {}) {
        // The peer has to exist first because the settings are taken from it. When a test calls
        // start again, the new peer is built before the old one is destroyed.
        peer_ = std::make_unique<Peer>(scenario, extra);
        load_settings_for_test(peer_->settings(timeout_ms, connect_ms).dump());
    }
    // Settings outlive the fixture, so they are reset; otherwise the next test could begin with
    // the settings of a peer that is gone.
    void TearDown() override { load_settings_for_test("{}"); }

    tolvany::test::TempDir dir_;
    std::unique_ptr<Peer> peer_;
};

// Must stay at namespace scope: the failure table stores only a pointer to its characters, which
// are read when the tests run.
const std::string kEmpty = "TTS failed: 生成的音频文件为空，SSML 可能未被服务端接受";

}  // namespace

TEST_F(EdgeTts, WritesTheServiceAudioIntoNewFolders) {
    start("ok");
    // Neither a nor b exists yet, so the command has to create both.
    const fs::path out = dir_ / "a" / "b" / "line.mp3";
    // Must be paired with GetCapturedStdout before any ASSERT can leave the test, or the output
    // would stay captured.
    testing::internal::CaptureStdout();
    Reply r = synthesize(out);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.payload << "\n" << log;
    EXPECT_EQ(r.payload, "\"TTS completed successfully\"");

    // The strict peer accepted the upgrade request, the configuration frame and the SSML frame.
    auto upgrade = peer_->wait_event("upgrade");
    ASSERT_TRUE(upgrade);
    // The peer marks who is calling; the flag is true only for the other client in the last test.
    EXPECT_FALSE(upgrade->at("foreign").get<bool>());
    for (const auto& e : peer_->events()) EXPECT_NE(e.value("event", ""), "reject") << e.dump();
    auto ssml = peer_->wait_event("ssml");
    ASSERT_TRUE(ssml);
    EXPECT_FALSE(ssml->contains("error")) << ssml->dump();

    const std::string bytes = read_file(out);
    EXPECT_EQ(bytes, read_file(peer_files().audio));
    ASSERT_GE(bytes.size(), 4u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]), 0xFF);
    // The sync pattern is 11 set bits: the whole first byte and the top three bits of the second,
    // hence the mask.
    EXPECT_EQ(static_cast<unsigned char>(bytes[1]) & 0xE0, 0xE0);  // MPEG frame sync
    auto [samples, rate] = decode_mp3(out);
    EXPECT_GT(samples, 24000);  // more than a second of speech
    EXPECT_EQ(rate, 24000);
    // The finished file stands alone, so no partial or temporary file was left beside it.
    EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"line.mp3"});

    const std::string tag = "[edge_tts] ";
    EXPECT_THAT(log, HasSubstr(tag + "run_edge_tts 调用: text=\"Welcome to the live room.\", outputfile=" +
                               out.string() + ", voice=zh-CN-XiaoyiNeural, rate=+0%, volume=+0%\n"));
    // Both secret query values are masked in the logged address, while the connection id and the
    // version part remain readable.
    EXPECT_THAT(log, HasSubstr("TrustedClientToken=***&ConnectionId="));
    EXPECT_THAT(log, HasSubstr("&Sec-MS-GEC=***&Sec-MS-GEC-Version=2-"));
    // The masks alone do not prove that the token is absent elsewhere, so the whole log is
    // searched for it.
    EXPECT_THAT(log, ::testing::Not(HasSubstr(peer_files().client_token)));
    EXPECT_THAT(log, HasSubstr(tag + "<<< upgrade headers:\nUpgrade: websocket\n"));
    EXPECT_THAT(log, HasSubstr(tag + ">>> speech.config:\nX-Timestamp:"));
    EXPECT_THAT(log, HasSubstr(tag + "输出文件已创建: " + out.string() + "\n"));
    EXPECT_THAT(log, HasSubstr(tag + ">>> ssml:\nX-RequestId:"));
    EXPECT_THAT(log, HasSubstr(tag + "<<< turn.end，音频写入完毕，共 " + std::to_string(bytes.size()) + " 字节\n"));
    EXPECT_THAT(
        log, HasSubstr(tag + "生成结束: " + out.string() + "，文件大小 " + std::to_string(bytes.size()) + " 字节\n"));
    EXPECT_THAT(log, HasSubstr(tag + "✅ TTS 成功: " + out.string() + "\n"));
}

TEST_F(EdgeTts, IgnoresMessagesThatAreNotAudio) {
    start("malformed");
    const fs::path out = dir_ / "line.mp3";
    testing::internal::CaptureStdout();
    Reply r = synthesize(out);
    std::string log = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(r.ok) << r.payload;
    // One-byte, short-header, overlong-header and foreign-path binaries add nothing.
    EXPECT_EQ(read_file(out), read_file(peer_files().audio));
    // A binary message without audio is still logged as a block, with neither its own size nor the
    // running total growing.
    EXPECT_THAT(log, HasSubstr("<<< 音频块 0 字节 (累计 0 字节)"));
}

TEST_F(EdgeTts, ConcurrentCallsEachGetTheirOwnFile) {
    start("ok");
    std::vector<std::future<Reply>> calls;
    // Each call runs on its own thread against the same peer. The index is captured by value,
    // since the loop variable changes while the threads run.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async,
                                   [this, i] { return synthesize(dir_ / ("c" + std::to_string(i) + ".mp3")); }));
    const std::string want = read_file(peer_files().audio);
    for (int i = 0; i < 8; ++i) {
        // Waits for this call to finish, so its file is complete before it is read.
        Reply r = calls[i].get();
        EXPECT_TRUE(r.ok) << r.payload;
        EXPECT_EQ(read_file(dir_ / ("c" + std::to_string(i) + ".mp3")), want) << i;
    }
    // Eight names for eight calls also means that no call left an extra file behind.
    EXPECT_EQ(names_in(dir_.path()).size(), 8u);
}

// Every failure: its exact text, the old file at the output path untouched, nothing else left.
struct FailureCase {
    // Becomes part of the test's name, so it must consist of letters and digits only.
    const char* name;
    const char* scenario;
    const char* error;
    std::uint64_t timeout_ms = 120000;
    std::uint64_t connect_ms = 30000;
    std::vector<std::string> extra = {};
};

// GoogleTest finds this by overload and prints the name in place of the raw bytes of the struct.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class EdgeTtsFailure : public EdgeTts, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(EdgeTtsFailure, FailsWithItsCauseAndLeavesNoFile) {
    const auto& c = GetParam();
    start(c.scenario, c.timeout_ms, c.connect_ms, c.extra);
    const fs::path out = dir_ / "line.mp3";
    // The unnamed stream closes at the end of the statement, so the old content is on disk before
    // the call starts.
    std::ofstream(out) << "old content";
    testing::internal::CaptureStdout();
    Reply r = synthesize(out);
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, c.error) << log;
    EXPECT_EQ(read_file(out), "old content");
    EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"line.mp3"});
    // The log line carries the bare cause: 12 is the length of the prefix "TTS failed: ", which
    // only the reply has.
    EXPECT_THAT(log, HasSubstr("[edge_tts] ❌ TTS 失败: " + std::string(c.error).substr(12) + "\n"));
}

// Two limits are tested apart: the unanswered upgrade shortens only the connect limit to 800 ms,
// the silent cases only the overall one, and both give the same text. A close that leaves no audio
// is reported as an empty file, while a close after audio but before turn.end is reported as
// incomplete. In the certificate rows the scenario is a working one, so the certificate alone
// causes the failure.
INSTANTIATE_TEST_SUITE_P(
    Scenarios, EdgeTtsFailure,
    ::testing::Values(
        FailureCase{"Forbidden", "forbidden", "TTS failed: HTTP error: 403 Forbidden"},
        FailureCase{"CloseAfterRequest", "close-after-request",
                    "TTS failed: WebSocket protocol error: the connection closed before the upgrade response"},
        FailureCase{"UpgradeNeverAnswered", "silent-upgrade", "TTS failed: Operation timed out", 120000, 800},
        FailureCase{"CloseAfterSsml", "close-after-ssml", kEmpty.c_str()},
        FailureCase{"OnlyMalformedAudio", "malformed-only", kEmpty.c_str()},
        FailureCase{"NoEndMarker", "no-end",
                    "TTS failed: the connection closed before turn.end: the audio is incomplete"},
        FailureCase{"Reset", "reset",
                    "TTS failed: WebSocket protocol error: Connection reset without closing handshake"},
        FailureCase{"Silence", "silence", "TTS failed: Operation timed out", 800},
        FailureCase{"SilenceAfterSomeAudio", "partial-silence", "TTS failed: Operation timed out", 800},
        FailureCase{"CertificateForAnotherName",
                    "ok",
                    "TTS failed: TLS error: certificate verify failed: hostname mismatch",
                    120000,
                    30000,
                    {"--cert", "other"}},
        FailureCase{"UntrustedCertificate",
                    "ok",
                    "TTS failed: TLS error: certificate verify failed: self-signed certificate",
                    120000,
                    30000,
                    {"--cert", "selfsigned"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EdgeTts, RefusalIsLoggedWithStatusHeadersAndBody) {
    start("forbidden");
    testing::internal::CaptureStdout();
    Reply r = synthesize(dir_ / "line.mp3");
    std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.payload, "TTS failed: HTTP error: 403 Forbidden");
    EXPECT_THAT(log, HasSubstr("[edge_tts] !!! WebSocket 连接失败: HTTP error: 403 Forbidden\n"));
    EXPECT_THAT(log, HasSubstr("[edge_tts] !!! HTTP 状态: 403 Forbidden\n"));
    EXPECT_THAT(log, HasSubstr("[edge_tts] !!! 响应头 X-Reason: expired\n"));
    // A header value that cannot be shown as text is replaced by a marker, so the log stays
    // readable.
    EXPECT_THAT(log, HasSubstr("[edge_tts] !!! 响应头 X-Bytes: <binary>\n"));
    // The three escaped bytes are U+FFFD, the replacement character, standing in the log for a
    // byte of the body that is not valid UTF-8.
    EXPECT_THAT(log, HasSubstr("[edge_tts] !!! 响应体: token expired \xEF\xBF\xBD\n"));
}

TEST_F(EdgeTts, ConnectionRefused) {
    int port;
    {
        // The peer lives just long enough to learn a port number; once the block ends, nothing
        // listens there and the connection is refused.
        Peer gone("ok");
        port = gone.port();
    }
    load_settings_for_test(nlohmann::json{{"edge_tts", {{"host", "127.0.0.1"}, {"port", port}}}}.dump());
    Reply r = synthesize(dir_ / "line.mp3");
    EXPECT_EQ(r.payload, "TTS failed: IO error: Connection refused (os error 111)");
    EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(EdgeTts, ReachesTheServiceByAddressOrName) {
    // An address literal is connected to at once and its certificate checked for that address;
    // a name is looked up first, and a name that does not resolve fails before any connection.
    struct Case {
        const char* host;
        const char* expect_host;  // the Host header the peer expects, before ":<port>"
        const char* error_prefix;  // nullptr: the call succeeds
    };
    // The .invalid domain is reserved and does not resolve, so the last row fails at the lookup.
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1", nullptr},
        {"localhost", "localhost", nullptr},
        {"nothing.invalid", "localhost", "TTS failed: IO error: failed to look up address nothing.invalid: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // A new peer for each row, told which Host header to insist on.
        start("ok", 120000, 30000, {"--host", std::string("auto:") + c.expect_host});
        auto s = peer_->settings();
        s["edge_tts"]["host"] = c.host;
        // Loaded a second time because start has already applied the peer's own host.
        load_settings_for_test(s.dump());
        const fs::path out = dir_ / (std::string(c.host) + ".mp3");
        Reply r = synthesize(out);
        if (!c.error_prefix) {
            ASSERT_TRUE(r.ok) << r.payload;
            EXPECT_EQ(read_file(out), read_file(peer_files().audio));
            continue;
        }
        EXPECT_FALSE(r.ok);
        // Only the beginning is compared, since the rest is the resolver's own wording and differs
        // between systems.
        EXPECT_THAT(r.payload, ::testing::StartsWith(c.error_prefix));
        EXPECT_FALSE(fs::exists(out));
        // Absence can only be shown by waiting, so a short limit keeps the test quick.
        EXPECT_FALSE(peer_->wait_event("upgrade", std::chrono::milliseconds(200)));
    }
}

TEST_F(EdgeTts, StrictPeerRefusesARequestThatDiffers) {
    // The peer's byte-for-byte check is what makes the success cases meaningful: a request with
    // another Origin than the service expects is turned away.
    start("ok");
    auto s = peer_->settings();
    // The single value changed from the peer's working settings, so the refusal can have no other
    // cause.
    s["edge_tts"]["origin"] = "chrome-extension://another";
    load_settings_for_test(s.dump());
    Reply r = synthesize(dir_ / "line.mp3");
    EXPECT_EQ(r.payload, "TTS failed: HTTP error: 400 Bad Request");
    auto reject = peer_->wait_event("reject");
    ASSERT_TRUE(reject);
    EXPECT_THAT(reject->at("reason").get<std::string>(), HasSubstr("line 3 is \"Origin: chrome-extension://another\""));
}

TEST_F(EdgeTts, BadTokenValuesFailBeforeConnecting) {
    start("ok");
    auto s = peer_->settings();
    // The value is refused when the settings are checked, which is why no upgrade request reaches
    // the peer.
    s["edge_tts"]["token"]["prefix"] = "00";
    load_settings_for_test(s.dump());
    Reply r = synthesize(dir_ / "line.mp3");
    EXPECT_EQ(r.payload, "TTS failed: invalid setting edge_tts.token.prefix");
    EXPECT_FALSE(peer_->wait_event("upgrade", std::chrono::milliseconds(200)));
}

// What the service receives in the SSML document, or why the call is refused before connecting.
struct SsmlCase {
    const char* name;
    Line line;
    const char* text;  // the element content the peer receives
    const char* rate;
    const char* volume;
    const char* error = nullptr;
};

void PrintTo(const SsmlCase& c, std::ostream* os) { *os << c.name; }

class EdgeTtsSsml : public EdgeTts, public ::testing::WithParamInterface<SsmlCase> {};

TEST_P(EdgeTtsSsml, SendsTheDocument) {
    const auto& c = GetParam();
    start("ok");
    Reply r = synthesize(dir_ / "line.mp3", c.line);
    if (c.error) {
        EXPECT_EQ(r.payload, c.error);
        EXPECT_FALSE(peer_->wait_event("upgrade", std::chrono::milliseconds(200)));
        EXPECT_TRUE(names_in(dir_.path()).empty());
        // A refused request sends nothing, so the checks on the document below do not apply.
        return;
    }
    ASSERT_TRUE(r.ok) << r.payload;
    auto ssml = peer_->wait_event("ssml");
    ASSERT_TRUE(ssml);
    ASSERT_FALSE(ssml->contains("error")) << ssml->dump();
    // The peer reports the content in its escaped form, so the table can tell "&lt;" from
    // "&amp;lt;".
    EXPECT_EQ(ssml->at("text"), c.text);
    EXPECT_EQ(ssml->at("voice"), c.line.voice);
    EXPECT_EQ(ssml->at("rate"), c.rate);
    EXPECT_EQ(ssml->at("volume"), c.volume);
}

// Text is taken as plain characters, so an entity already in it is escaped once more. Rates and
// volumes are trimmed and given a sign: " 15% " becomes "+15%", "-20%" stays, and "default" in
// either case becomes "+0%". The sign is added before the character check, which is why the error
// for "5%'/>..." quotes "+5%'/>...". These values and the voice land in attributes and are refused
// instead of escaped; a newline is shown as \n in the message.
INSTANTIATE_TEST_SUITE_P(
    Table, EdgeTtsSsml,
    ::testing::Values(
        SsmlCase{
            "Markup", {"a<b & c>d", "zh-CN-XiaoyiNeural", "-20%", "default"}, "a&lt;b &amp; c&gt;d", "-20%", "+0%"},
        SsmlCase{"EscapedAlready", {"&lt;", "zh-CN-XiaoyiNeural", " 15% ", "DEFAULT"}, "&amp;lt;", "+15%", "+0%"},
        SsmlCase{"QuotesStay", {"it's \"new\"", "en-US-AriaNeural", "", "0%"}, "it's \"new\"", "+0%", "+0%"},
        SsmlCase{"UnicodeBlanks", {"你好", "zh-CN-XiaoyiNeural", "\u3000+5%\u00a0", "   "}, "你好", "+5%", "+0%"},
        SsmlCase{"VoiceApostrophe",
                 {"x", "a' onload='b", "+0%", "+0%"},
                 "",
                 "",
                 "",
                 "TTS failed: invalid voice \"a' onload='b\": it may not contain ' \" < > & or control characters"},
        SsmlCase{"RateClosesTag",
                 {"x", "zh-CN-XiaoyiNeural", "5%'/><audio src='x", "+0%"},
                 "",
                 "",
                 "",
                 "TTS failed: invalid rate \"+5%'/><audio src='x\": it may not contain ' \" < > & or control "
                 "characters"},
        SsmlCase{"VolumeEntity",
                 {"x", "zh-CN-XiaoyiNeural", "+0%", "+5&amp;"},
                 "",
                 "",
                 "",
                 "TTS failed: invalid volume \"+5&amp;\": it may not contain ' \" < > & or control characters"},
        SsmlCase{"VoiceNewline",
                 {"x", "zh-CN\nX", "+0%", "+0%"},
                 "",
                 "",
                 "",
                 "TTS failed: invalid voice \"zh-CN\\nX\": it may not contain ' \" < > & or control characters"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(EdgeTts, NodeEdgeTtsSynthesizesAgainstThePeer) {
    // A widely used client speaks to the peer too, so the peer speaks the service's protocol.
    start("ok", 120000, 30000, {"--allow-foreign"});
    auto r = run_program({"node", (peers_dir() / "foreign_client.js").string(), "--port", std::to_string(peer_->port()),
                          "--out", dir_.str()});
    // Stops here if the client failed, showing its output, because the file read next would not
    // exist.
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(read_file(dir_ / "foreign-0.mp3"), read_file(peer_files().audio));
    auto upgrade = peer_->wait_event("upgrade");
    ASSERT_TRUE(upgrade);
    // Confirms that the peer saw a different client and did not take it for the program's own
    // request.
    EXPECT_TRUE(upgrade->at("foreign").get<bool>());
}
