// The relay against a real https peer on loopback.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "command/http/http_command.hpp"
#include "core/base64.hpp"
#include "core/settings.hpp"
#include "relay_testing.hpp"

namespace {

using nlohmann::json;
using tolvany::test::AiPeer;
using tolvany::test::recorded_header;
using tolvany::test::relay;
using tolvany::test::relay_ok;

// Drives the http_request command end to end and compares two sides of a call: the reply or error
// text that comes back through relay or relay_ok, and the request that the loopback peer recorded.
// One peer object serves the whole process, so SetUp resets it and loads empty settings before a
// test begins. Scripted answers have to be in place before the call that should meet them, and
// last_request is read straight after the call it belongs to.
class Relay : public ::testing::Test {
protected:
    void SetUp() override {
        tolvany::load_settings_for_test("{}");
        // The peer outlives a single test, so requests left from an earlier one would be counted
        // here too. RedirectChainFailures depends on this when it expects exactly 11 recorded
        // requests.
        peer().reset();
    }
    static AiPeer& peer() { return AiPeer::get(); }
    static std::string url(const std::string& path) { return peer().local_https(path); }
};

TEST_F(Relay, ReplyHasTheFourKeysInOrder) {
    auto r = relay(json{{"method", "GET"}, {"url", url("/echo")}});
    ASSERT_TRUE(r.ok) << r.payload;
    // ordered_json keeps the keys in the order of the text. The plain json type sorts them, so the
    // comparison below would see "data" first whatever the command wrote.
    auto v = nlohmann::ordered_json::parse(r.payload);
    std::vector<std::string> keys;
    for (const auto& [k, _] : v.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"status", "headers", "data", "is_base64"}));
    EXPECT_EQ(v["status"], 200);
    EXPECT_EQ(v["is_base64"], false);
    EXPECT_EQ(v["headers"]["content-type"], "application/json");
}

TEST_F(Relay, SendsTheMethodQueryHeadersAndBodyAsGiven) {
    auto v = relay_ok(json{{"method", "post"},
                           {"url", peer().raw_http("/echo?x=1")},
                           {"query", {{"q", "a b"}}},
                           {"headers", {{"X-Keep", "yes"}, {"X-Broken", "a\r\nInjected: 1"}, {"Bad Name", "v"}}},
                           {"body", "{\"k\":1}"},
                           {"timeout_ms", 20000},
                           {"response_type", "json"}});
    // relay_ok has already recorded the failure when it returns null. Stopping here keeps the
    // checks below from reading the peer's record for a request that may never have arrived.
    ASSERT_FALSE(v.is_null());
    auto seen = peer().last_request();
    EXPECT_EQ(seen["method"], "post");
    // The address already carries a query, so the separate query object is joined on with "&" and
    // form-encoded: "x=1" followed by q = "a b" gives "x=1&q=a+b".
    EXPECT_EQ(seen["query"], "x=1&q=a+b");
    EXPECT_EQ(seen["body"], "{\"k\":1}");
    EXPECT_EQ(recorded_header(seen, "x-keep"), "yes");
    // A header whose value holds CR LF is left out whole, so neither its name nor the text after
    // the line break reaches the peer as a header. The rest of the request still goes out.
    EXPECT_EQ(recorded_header(seen, "x-broken"), std::nullopt);
    EXPECT_EQ(recorded_header(seen, "injected"), std::nullopt);
    // A raw body carries no content type of its own.
    EXPECT_EQ(recorded_header(seen, "content-type"), std::nullopt);
    EXPECT_EQ(recorded_header(seen, "expect"), std::nullopt);
    // The answer is returned as text, not parsed.
    EXPECT_TRUE(v["data"].is_string());
}

TEST_F(Relay, NoBodyMeansNoContentType) {
    // POST belongs in the list because an HTTP client may add a form content type to it by
    // default, as libcurl does, even when the caller gave no body.
    for (const char* method : {"POST", "GET", "DELETE"}) {
        relay_ok(json{{"method", method}, {"url", url("/echo")}});
        auto seen = peer().last_request();
        EXPECT_EQ(seen["method"], method);
        EXPECT_EQ(seen["body"], "") << method;
        EXPECT_EQ(recorded_header(seen, "content-type"), std::nullopt) << method;
    }
}

// The two spellings are different keys in the JSON object, so both reach the command, and the
// duplicate has to be removed there by comparing names without regard to case. Either spelling may
// survive; the test does not fix which value wins.
TEST_F(Relay, HeaderNamesDifferingInCaseKeepOne) {
    relay_ok(json{{"method", "GET"}, {"url", url("/echo")}, {"headers", {{"X-Dup", "1"}, {"x-dup", "2"}}}});
    auto seen = peer().last_request();
    int count = 0;
    for (const auto& h : seen["headers"]) count += (h[0].get<std::string>() == "X-Dup" || h[0] == "x-dup");
    EXPECT_EQ(count, 1);
}

TEST_F(Relay, AcceptsTheArrayForm) {
    // The fields are given by position: method, address, two optional fields passed as null, then
    // the body. Null counts as not given, and fields after the last one needed may be left off.
    auto v = relay_ok(json::array({"PUT", url("/echo"), nullptr, nullptr, "body text"}));
    ASSERT_FALSE(v.is_null());
    auto seen = peer().last_request();
    EXPECT_EQ(seen["method"], "PUT");
    EXPECT_EQ(seen["body"], "body text");
}

// A status of 400 or above is not a failure of the command: ok stays true and the error page comes
// back as data. relay_ok would record a failure if such a status were turned into an error.
TEST_F(Relay, ErrorStatusesAreNormalReplies) {
    for (int status : {404, 429, 500}) {
        auto v = relay_ok(json{{"method", "GET"}, {"url", url("/status/" + std::to_string(status))}});
        EXPECT_EQ(v["status"], status);
        EXPECT_EQ(v["data"], "<h1>status " + std::to_string(status) + " page</h1>");
    }
}

TEST_F(Relay, BinaryBodies) {
    auto bytes = relay_ok(json{{"method", "GET"}, {"url", url("/bytes")}, {"response_type", "binary"}});
    EXPECT_EQ(bytes["is_base64"], true);
    std::string all;
    // All 256 byte values, among them NUL and bytes that are not valid UTF-8, so a body that
    // passed through text decoding on its way would no longer match.
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(bytes["data"], tolvany::base64::encode(all));

    auto empty = relay_ok(json{{"method", "GET"}, {"url", url("/empty")}, {"response_type", "binary"}});
    EXPECT_EQ(empty["data"], "");
    // The flag follows the requested response type, not the content: an empty body asked for as
    // binary is still marked as base64.
    EXPECT_EQ(empty["is_base64"], true);
}

TEST_F(Relay, ResponseTextIsDecodedByCharset) {
    // The expected text is UTF-8 in each case. EF BF BD is the replacement character U+FFFD, so
    // undecodable input is replaced and the call still succeeds. The last literal is split before
    // "b" because "b" is a hex digit and would be taken into the \xBD escape.
    struct Case {
        const char* path;
        const char* text;
    } cases[] = {{"/gbk", "中文"}, {"/bom", "hi"}, {"/bad-utf8", "a\xEF\xBF\xBD" "b"}};
    for (const auto& c : cases) {
        auto v = relay_ok(json{{"method", "GET"}, {"url", url(c.path)}, {"response_type", "text"}});
        EXPECT_EQ(v["data"], c.text) << c.path;
    }
}

TEST_F(Relay, ResponseHeaderFilter) {
    auto v = relay_ok(json{{"method", "GET"}, {"url", url("/cookies")}});
    EXPECT_EQ(v["headers"]["set-cookie"], "b=2");
    EXPECT_EQ(v["headers"]["x-plain"], "visible text");
    EXPECT_FALSE(v["headers"].contains("x-latin"));
}

TEST_F(Relay, FollowsRedirectsAndReportsTheFinalResponse) {
    auto target = url("/echo");
    auto v = relay_ok(json{{"method", "GET"}, {"url", url("/redirect?code=302&to=" + target)}});
    EXPECT_EQ(v["status"], 200);
    // The reply's headers come from the final response alone. Headers merged over the whole chain
    // would still show the Location of the first hop.
    EXPECT_FALSE(v["headers"].contains("location"));
    // data holds the echo page as text, so it is parsed a second time to see which target was
    // reached.
    EXPECT_EQ(json::parse(v["data"].get<std::string>())["target"], "/echo");
}

// On 301, 302 and 303 these cases expect the next request to be a GET without a body, except that
// HEAD stays HEAD. 307 and 308 repeat both method and body. So a PUT answered with 303 arrives as
// an empty GET, while a PUT answered with 307 arrives unchanged.
TEST_F(Relay, RedirectsChangeTheMethodAsBrowsersDo) {
    struct Case {
        const char* method;
        int code;
        const char* sent_method;  // what reaches the target
        bool body_kept;
    } cases[] = {
        {"POST", 302, "GET", false}, {"PUT", 303, "GET", false},  {"PATCH", 301, "GET", false},
        {"DELETE", 302, "GET", false}, {"HEAD", 302, "HEAD", false}, {"PUT", 307, "PUT", true},
        {"POST", 308, "POST", true},
    };
    for (const auto& c : cases) {
        // Clears the previous case's request, which could otherwise satisfy the checks below if
        // this case never reached the target.
        peer().reset();
        auto from = url("/redirect?code=" + std::to_string(c.code) + "&to=" + url("/echo"));
        auto v = relay_ok(json{{"method", c.method},
                               {"url", from},
                               {"headers", {{"Content-Type", "application/json"}}},
                               {"body", "{\"k\":1}"},
                               {"timeout_ms", 60000}});
        auto label = std::string(c.method) + " " + std::to_string(c.code);
        ASSERT_EQ(v["status"], 200) << label;
        auto seen = peer().last_request();
        EXPECT_EQ(seen["path"], "/echo") << label;
        EXPECT_EQ(seen["method"], c.sent_method) << label;
        EXPECT_EQ(seen["body"], c.body_kept ? "{\"k\":1}" : "") << label;
        // The caller set this header explicitly, yet it must go when the body goes, since it would
        // describe a body that is no longer there.
        EXPECT_EQ(recorded_header(seen, "content-type"),
                  c.body_kept ? std::optional<std::string>("application/json") : std::nullopt)
            << label;
    }
}

// A 307 repeats the body, so the form has to be produced twice. One that was used up by the first
// send would reach /echo empty.
TEST_F(Relay, AMultipartFormIsSentAgainOnA307) {
    relay_ok(json{{"method", "POST"},
                  {"url", url("/redirect?code=307&to=/echo")},
                  {"multipart", {{{"name", "model"}, {"value", "m-1"}}}}});
    auto seen = peer().last_request();
    EXPECT_EQ(seen["path"], "/echo");
    EXPECT_EQ(seen["method"], "POST");
    EXPECT_NE(seen["body"].get<std::string>().find("name=\"model\"\r\n\r\nm-1"), std::string::npos) << seen["body"];
}

TEST_F(Relay, RedirectChainFailures) {
    // /loop is asked for eleven times and must redirect on each of them, hence the -1 for times.
    // /to-ftp is asked for once.
    peer().script(json::array({{{"path", "/loop"}, {"status", 302}, {"headers", {{"Location", "/loop"}}}, {"times", -1}},
                               {{"path", "/to-ftp"}, {"status", 301}, {"headers", {{"Location", "ftp://files/x"}}}}}));
    auto loop = relay(json{{"method", "GET"}, {"url", url("/loop")}});
    EXPECT_FALSE(loop.ok);
    EXPECT_EQ(loop.payload, "error following redirect for url (" + url("/loop") + "): too many redirects");
    EXPECT_EQ(peer().requests().size(), 11u);  // the request and ten redirects followed

    auto ftp = relay(json{{"method", "GET"}, {"url", url("/to-ftp")}});
    EXPECT_FALSE(ftp.ok);
    // The text names the page that sent the redirect, not the ftp target that was refused.
    EXPECT_EQ(ftp.payload, "error following redirect for url (" + url("/to-ftp") + "): URL scheme is not allowed");
}

TEST_F(Relay, TheTimeLimitCoversTheWholeRedirectChain) {
    // Each hop alone fits in the limit; both together do not. The first hop's own time (connect,
    // handshake) has a second to spare, for a loaded machine.
    peer().script(json::array(
        {{{"path", "/slow-hop"}, {"status", 302}, {"delay_ms", 1500}, {"headers", {{"Location", "/delay?ms=1500"}}}}}));
    // A limit started afresh at each hop would let this call succeed, since 1500 ms is below 2500
    // ms both times. As one budget, at most about 1000 ms is left for the second hop, which needs
    // 1500 ms.
    auto r = relay(json{{"method", "GET"}, {"url", url("/slow-hop")}, {"timeout_ms", 2500}});
    EXPECT_FALSE(r.ok) << r.payload;
    // The error names the hop under way when time ran out, which also shows that the first
    // redirect was followed.
    EXPECT_TRUE(r.payload.starts_with("error sending request for url (" + url("/delay?ms=1500") + "): ")) << r.payload;
}

TEST_F(Relay, AddressesAreReadAsBrowsersReadThem) {
    // What gets percent-encoded depends on the part: "{" stands in a query but becomes %7B in a
    // path. A backslash counts as a slash, tabs and line breaks inside the text vanish, and white
    // space at the end is trimmed. Existing escapes and a lone "%" in a query are left alone. Dot
    // segments are resolved even when written as %2e: in /a/./b/../echo/%2e%2E/echo the first ".."
    // removes b and the second removes echo, which leaves /a/echo.
    struct Case {
        std::string given;   // appended to https://localhost:P
        std::string target;  // request target seen by the peer
    } cases[] = {
        {"/echo?q=a b", "/echo?q=a%20b"},
        {"/echo?q=a|b&r={x}", "/echo?q=a|b&r={x}"},  // a query keeps these as they stand
        {"/e{c}h`o|^", "/e%7Bc%7Dh%60o|^"},
        {"/echo/\xE8\xAF\xAD", "/echo/%E8%AF%AD"},
        {"\\echo?x=1", "/echo?x=1"},
        {"/ec\nho\t?x=1", "/echo?x=1"},
        {"/echo?q=100%&r=%41", "/echo?q=100%&r=%41"},
        {"/a/./b/../echo/%2e%2E/echo", "/a/echo"},
        {"", "/"},
        {"/echo?x=1 \n", "/echo?x=1"},
    };
    for (const auto& c : cases) {
        peer().reset();
        auto r = relay(json{{"method", "GET"}, {"url", url(c.given)}});
        ASSERT_TRUE(r.ok) << c.given << ": " << r.payload;
        EXPECT_EQ(peer().last_request()["target"], c.target) << c.given;
    }
}

TEST_F(Relay, IPv4HostsAreReadAsTheUrlStandardReadsThem) {
    const int port = peer().http_port();
    // These all spell 127.0.0.1. 0x7f is hexadecimal and 0177 octal for 127, the last number of a
    // short form fills the remaining bytes, 2130706433 is 127 * 2^24 + 1, and one trailing dot is
    // ignored.
    for (const char* host : {"0x7f.1", "127.1", "2130706433", "0177.0.0.1", "127.0.0.1."}) {
        peer().reset();
        auto r = relay(json{{"method", "GET"}, {"url", fmt::format("http://{}:{}/echo", host, port)}});
        ASSERT_TRUE(r.ok) << host << ": " << r.payload;
        // The Host header must carry the normal form, so rewriting the address only for the
        // connection would not be enough.
        EXPECT_EQ(recorded_header(peer().last_request(), "host"), fmt::format("127.0.0.1:{}", port)) << host;
    }
}

TEST_F(Relay, AFilePartWithoutMediaTypeGetsNone) {
    relay_ok(json{{"method", "POST"},
                  {"url", url("/echo")},
                  {"multipart", {{{"name", "f"}, {"filename", "notes \"1\".txt"}, {"content_base64", "YWJj"}}}}});
    std::string body = peer().last_request()["body"];
    // Quotes in the file name become %22 so that they cannot end the quoted value early. The blank
    // line straight after Content-Disposition shows that no media type was guessed from ".txt".
    EXPECT_NE(body.find("Content-Disposition: form-data; name=\"f\"; filename=\"notes %221%22.txt\"\r\n\r\nabc\r\n"),
              std::string::npos)
        << body;
}

// A multipart list takes the place of both the body and the caller's content type. The file
// content is built with an explicit length of 6 because it holds a NUL, at which a plain C string
// would end.
TEST_F(Relay, MultipartForm) {
    // First: value and content -> a file part; second: text; third: neither -> left out.
    auto v = relay_ok(json{{"method", "POST"},
                           {"url", url("/echo")},
                           {"headers", {{"Content-Type", "application/json"}}},
                           {"body", "ignored"},
                           {"multipart",
                            {{{"name", "file"},
                              {"value", "not sent"},
                              {"filename", "a.wav"},
                              {"content_type", "audio/wav"},
                              {"content_base64", tolvany::base64::encode(std::string("RIFF\0\x01", 6))}},
                             {{"name", "model"}, {"value", "FunAudioLLM/CosyVoice2-0.5B"}, {"filename", "x.txt"}},
                             {{"name", "empty"}}}}});
    ASSERT_FALSE(v.is_null());
    auto seen = peer().last_request();
    auto ct = recorded_header(seen, "content-type").value_or("");
    // The caller's application/json has to give way here: a receiver cannot split the form without
    // the boundary named in this header.
    ASSERT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
    std::string body = seen["body"];
    EXPECT_NE(body.find("name=\"file\"; filename=\"a.wav\""), std::string::npos) << body;
    EXPECT_NE(body.find("Content-Type: audio/wav"), std::string::npos);
    EXPECT_NE(body.find("RIFF"), std::string::npos);
    EXPECT_EQ(body.find("not sent"), std::string::npos);
    // A filename without content does not make a file part. The blank line directly after the name
    // shows that this stayed a plain text field.
    EXPECT_NE(body.find("name=\"model\"\r\n\r\nFunAudioLLM/CosyVoice2-0.5B"), std::string::npos) << body;
    EXPECT_EQ(body.find("x.txt"), std::string::npos);
    EXPECT_EQ(body.find("name=\"empty\""), std::string::npos);
    EXPECT_EQ(body.find("ignored"), std::string::npos);
}

// An empty list differs from an absent one: the presence of the list selects the form, so a
// multipart content type is sent even though there are no parts.
TEST_F(Relay, EmptyMultipartListSendsAnEmptyFormAndIgnoresTheBody) {
    relay_ok(json{{"method", "POST"}, {"url", url("/echo")}, {"body", "ignored"}, {"multipart", json::array()}});
    auto seen = peer().last_request();
    auto ct = recorded_header(seen, "content-type").value_or("");
    EXPECT_TRUE(ct.starts_with("multipart/form-data; boundary=")) << ct;
    EXPECT_EQ(seen["body"].get<std::string>().find("ignored"), std::string::npos);
}

// Running out of time, a dropped connection and a refused one share one prefix that names the
// address. Of the reasons after it, the timeout's is the one checked.
TEST_F(Relay, TransportFailuresUseTheClientsText) {
    // The limit leaves room for the handshake, so that it is the late answer that runs out of time.
    auto late = relay(json{{"method", "GET"}, {"url", url("/delay?ms=30000")}, {"timeout_ms", 2000}});
    EXPECT_FALSE(late.ok);
    EXPECT_TRUE(late.payload.starts_with("error sending request for url (" + url("/delay?ms=30000") + "): "))
        << late.payload;
    EXPECT_NE(late.payload.find("timed out"), std::string::npos) << late.payload;

    peer().script(json::array({{{"path", "/dropped"}, {"drop", true}}}));
    auto dropped = relay(json{{"method", "GET"}, {"url", url("/dropped")}});
    EXPECT_FALSE(dropped.ok);
    EXPECT_TRUE(dropped.payload.starts_with("error sending request for url (")) << dropped.payload;

    auto refused = relay(json{{"method", "GET"}, {"url", "https://127.0.0.1:1/"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.payload.starts_with("error sending request for url (https://127.0.0.1:1/): "))
        << refused.payload;
}

TEST_F(Relay, ATrustedCaIsRequired) {
    // The peer's certificate is not trusted without the test CA: no insecure fallback.
    std::string saved = getenv("CURL_CA_BUNDLE");
    // The variable belongs to the whole process and must already be set when the test starts. The
    // relay has to look it up for this call rather than keep an earlier value, and the old value
    // is put back before the checks so that later tests can reach the peer again.
    setenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
    auto r = relay(json{{"method", "GET"}, {"url", url("/echo")}});
    setenv("CURL_CA_BUNDLE", saved.c_str(), 1);
    EXPECT_FALSE(r.ok);
    EXPECT_TRUE(r.payload.starts_with("error sending request for url (")) << r.payload;
}

TEST_F(Relay, OverlappingCallsShareNothing) {
    peer().script(json::array({{{"path", "/slow"}, {"delay_ms", 300}, {"body", "slow"}, {"times", -1}}}));
    std::vector<std::thread> threads;
    // Sized before the threads start, so each thread writes its own element and nothing moves the
    // vector's storage meanwhile. The lambda takes i by value because the loop goes on changing
    // it.
    std::vector<std::string> data(8);
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&, i] {
            // Odd calls wait 300 ms for "slow" while even ones ask for a target with their own
            // number, so an answer delivered to the wrong call shows up in data[i].
            auto v = relay_ok(json{{"method", "GET"}, {"url", url(i % 2 ? "/slow" : "/echo?i=" + std::to_string(i))}});
            data[i] = v["data"];
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 8; ++i) {
        if (i % 2) EXPECT_EQ(data[i], "slow");
        else EXPECT_EQ(json::parse(data[i])["target"], "/echo?i=" + std::to_string(i));
    }
}

}  // namespace
