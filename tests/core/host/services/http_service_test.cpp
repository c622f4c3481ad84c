// The page-side HTTP service against a loopback Node peer (http and https with a test CA).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/raw_json.hpp"
#include "host/services/services.hpp"
#include "platform/process.hpp"
#include "testkit.hpp"

// Runs the "http.fetch" handler in process against a Node child on loopback and checks both the
// reply the caller gets and the request the peer saw. Arguments start as JSON text, are parsed
// into a RawObject, moved into a Call and handed to the handler; a thrown exception becomes an
// error reply. Replies come in two shapes, JSON text or framed bytes, and one helper folds both
// into a single JSON value for the checks. The HttpServiceTest cases share one plain-HTTP child,
// while the TLS test starts its own with fresh certificates. Tests that change environment
// variables put the earlier values back, since the environment belongs to the whole process.
extern char** environ;

namespace {

using nlohmann::json;
using tolvany::Reply;

// A child process whose first stdout line is its port; it ends when its stdin closes.
class Peer {
public:
    // Starts the child with pipes on its stdin and stdout, then blocks until it has printed one
    // line or closed its output. argv is taken by value because posix_spawnp wants mutable char
    // pointers, and the strings they point into must live until that call returns.
    explicit Peer(std::vector<std::string> argv) {
        int in[2], out[2];
        // Close-on-exec keeps the child from inheriting the raw pipe ends; the adddup2 copies on 0
        // and 1 don't carry the flag and survive. Without it the child would hold the write end of
        // its own stdin and never see it close.
        EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        EXPECT_EQ(posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), environ), 0);
        posix_spawn_file_actions_destroy(&fa);
        // The parent drops its copies of the child's ends. If out[1] stayed open here, the read
        // loop below would never reach end of file when the child dies before printing its port.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        std::string line;
        char c;
        while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        // An empty or non-numeric line gives 0, which the next check reports as a failed start.
        port_ = std::atoi(line.c_str());
        EXPECT_GT(port_, 0) << "peer did not report a port";
    }
    // Closing stdin asks the child to end, SIGTERM covers one that does not react to that, and
    // waitpid reaps it so no zombie is left. The wait has no time limit, so it returns only once
    // the child is gone.
    ~Peer() {
        close(stdin_);
        kill(pid_, SIGTERM);
        int st;
        waitpid(pid_, &st, 0);
    }
    int port() const { return port_; }

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int port_ = 0;
};

std::string peer_script() { return (tolvany::test::source_dir() / "tests/core/host/services/echo_peer.mjs").string(); }

// Looks the handler up by name and calls it on the test's own thread, so the reply is complete on
// return and no service runner is involved.
Reply fetch(const std::string& args_json) {
    auto* e = tolvany::services::find_service("http.fetch");
    EXPECT_NE(e, nullptr);
    auto obj = tolvany::RawObject::parse(args_json);
    EXPECT_TRUE(obj.has_value()) << args_json;
    tolvany::Call call;
    call.cmd = "host:http.fetch";
    call.args = std::move(*obj);
    try {
        return e->fn(call);
    } catch (const std::exception& ex) {  // the service runner turns these into error replies
        return Reply::error(ex.what());
    }
}

// A binary reply's frame: 4 bytes of head length (little endian), the head, the body.
struct Frame {
    json head;
    std::vector<std::uint8_t> body;
};

// Splits a binary reply into its parsed head and the remaining bytes. A reply that is failed, not
// binary, or shorter than its own length field records a test failure and yields an empty Frame,
// so the caller carries on instead of reading out of bounds.
Frame frame_of(const Reply& r) {
    EXPECT_TRUE(r.ok && r.bytes) << "not a byte-list reply: " << r.payload;
    if (!r.ok || !r.bytes || r.bytes->size() < 4) return {};
    const auto& b = *r.bytes;
    // The lowest byte comes first: 2C 01 00 00 gives 44 + 256 = 300. The top byte is widened
    // before its shift because in a 32-bit int a value of 128 or more would run into the sign bit.
    const std::size_t n = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::size_t>(b[3]) << 24);
    // Equality is allowed: it means the head fills the reply and the body is empty, as for /empty.
    // This must hold before the iterators below are formed.
    EXPECT_LE(4 + n, b.size());
    if (4 + n > b.size()) return {};
    Frame f;
    f.head = json::parse(std::string(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(n)));
    f.body.assign(b.begin() + 4 + static_cast<std::ptrdiff_t>(n), b.end());
    return f;
}

// The reply as one JSON value; a binary reply's body becomes `data`, a list of numbers.
json value(const Reply& r) {
    EXPECT_TRUE(r.ok) << r.payload;
    if (!r.ok) return json();
    if (!r.bytes) return json::parse(r.payload);
    Frame f = frame_of(r);
    f.head["data"] = f.body;
    return f.head;
}

// Like fetch, but attaches one argument as raw bytes instead of JSON text. The bytes have to be
// put into the object before it is moved into the call.
Reply fetch_with_octets(const std::string& args_json, std::string_view key, std::vector<std::uint8_t> bytes) {
    auto* e = tolvany::services::find_service("http.fetch");
    auto obj = tolvany::RawObject::parse(args_json);
    EXPECT_TRUE(obj.has_value()) << args_json;
    obj->put_bytes(std::string(key), std::move(bytes));
    tolvany::Call call;
    call.cmd = "host:http.fetch";
    call.args = std::move(*obj);
    try {
        return e->fn(call);
    } catch (const std::exception& ex) {
        return Reply::error(ex.what());
    }
}

class HttpServiceTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, so all its tests talk to the same child. The
    // pointer is static because no fixture object exists yet at this point.
    static void SetUpTestSuite() {
        http_ = new Peer({"node", peer_script()});
    }
    static void TearDownTestSuite() {
        delete http_;
        http_ = nullptr;
    }
    // Has no trailing slash, so the paths appended to it begin with one. The result is spliced
    // into JSON text without escaping.
    static std::string base() { return "http://127.0.0.1:" + std::to_string(http_->port()); }
    static inline Peer* http_ = nullptr;
};

TEST_F(HttpServiceTest, JsonReplyCarriesStatusHeadersAndParsedData) {
    auto v = value(fetch(R"({"url":")" + base() + R"(/json"})"));
    EXPECT_EQ(v["status"], 200);
    EXPECT_EQ(v["ok"], true);
    EXPECT_EQ(v["url"], base() + "/json");
    EXPECT_EQ(v["data"], json::parse(R"({"a":1,"b":"中文","c":[true,null]})"));
    EXPECT_EQ(v["headers"]["content-type"], "application/json");
    // The repeated header keeps its two values as separate list entries here, in the order they
    // came.
    EXPECT_EQ(v["rawHeaders"]["x-multi"], json::array({"one", "two"}));
}

// Each type is pasted into the arguments as raw JSON, so R"("text")" arrives as a string and 2 as
// a number. The rows show names and numbers selecting the same modes: 2 reads like "text" and 3
// like "binary".
TEST_F(HttpServiceTest, ResponseTypesDecideHowTheBodyIsRead) {
    struct Case {
        const char* path;
        const char* type;  // responseType member, "" for the default (JSON)
        bool ok;           // the call succeeds
        json data;
    };
    const Case cases[] = {
        {"/empty", "", true, json::object()},                          // empty 2xx body -> {}
        {"/bom", "", true, json::parse(R"({"a":1})")},                 // a leading byte-order mark is no part of the JSON
        {"/empty?status=500", "", true, ""},                           // error status keeps raw text
        {"/text?status=502", "", true, "<html>not json</html>"},
        {"/text", "", false, nullptr},                                  // 2xx but not JSON: the call fails
        {"/text", R"("text")", true, "<html>not json</html>"},
        {"/text", "2", true, "<html>not json</html>"},
        {"/json", R"("Text")", true, R"({"a":1,"b":"中文","c":[true,null]})"},
        {"/bytes", R"("binary")", true, json::array({0, 1, 127, 128, 255})},
        {"/bytes", "3", true, json::array({0, 1, 127, 128, 255})},
    };
    for (const auto& c : cases) {
        std::string args = R"({"url":")" + base() + c.path + "\"";
        if (*c.type) args += std::string(R"(,"responseType":)") + c.type;
        args += "}";
        auto r = fetch(args);
        // r.ok says whether the call succeeded, not whether the HTTP status was good: the 500 and
        // 502 rows expect it to be true, while a 200 with a non-JSON body expects false.
        ASSERT_EQ(r.ok, c.ok) << c.path << " " << c.type << ": " << r.payload;
        if (c.ok) {
            EXPECT_EQ(value(r)["data"], c.data) << c.path << " " << c.type;
        }
    }
}

// An empty bytes list marks the Json row, whose body is compared by parsed value because spacing
// and member order may differ. The other rows are compared byte for byte; "ü" must arrive as its
// two UTF-8 bytes, 0xc3 0xbc.
TEST_F(HttpServiceTest, BodiesAndHeadersReachThePeerUnchanged) {
    struct Case {
        const char* body;
        std::vector<int> bytes;
        const char* content_type;  // nullptr: none expected
    };
    const Case cases[] = {
        {R"({"type":"Json","payload":{"phone":"13800138000","n":[1,2]}})",
         {}, "application/json"},
        {R"({"type":"Text","payload":"a\r\nb ü"})", {'a', '\r', '\n', 'b', ' ', 0xc3, 0xbc}, nullptr},
        {R"({"type":"Bytes","payload":[0,255,13,10,128]})", {0, 255, 13, 10, 128}, nullptr},
    };
    for (const auto& c : cases) {
        // The method is given in lower case on purpose of the check below, which expects the peer
        // to see "POST".
        auto v = value(fetch(R"({"url":")" + base() + R"(/echo","method":"post","headers":{"X-Trace":"abc","Authorization":"Bearer t1"},"body":)" +
                             c.body + "}"));
        const auto& echo = v["data"];
        EXPECT_EQ(echo["method"], "POST");
        EXPECT_EQ(echo["headers"]["x-trace"], "abc");
        EXPECT_EQ(echo["headers"]["authorization"], "Bearer t1");
        EXPECT_FALSE(echo["headers"].contains("expect"));
        if (c.content_type) {
            EXPECT_EQ(echo["headers"]["content-type"], c.content_type) << c.body;
        } else {
            EXPECT_FALSE(echo["headers"].contains("content-type")) << c.body;
        }
        std::vector<int> got = echo["body"].get<std::vector<int>>();
        if (c.bytes.empty()) {
            std::string s(got.begin(), got.end());
            EXPECT_EQ(json::parse(s), json::parse(R"({"phone":"13800138000","n":[1,2]})"));
        } else {
            EXPECT_EQ(got, c.bytes) << c.body;
        }
    }
}

TEST_F(HttpServiceTest, BinaryReplyCarriesTheBodyAsOctetsAfterItsHead) {
    // Every byte value, an error status too: the body is never read as text.
    struct Case {
        const char* path;
        int status;
        std::vector<std::uint8_t> body;
    };
    std::vector<std::uint8_t> all(256);
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int i = 0; i < 256; ++i) all[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    const Case cases[] = {
        {"/bytes", 200, {0, 1, 127, 128, 255}},
        {"/all", 200, all},
        {"/empty", 200, {}},
        {"/text?status=500", 500, {'<', 'h', 't', 'm', 'l', '>', 'n', 'o', 't', ' ', 'j', 's', 'o', 'n', '<', '/', 'h', 't', 'm', 'l', '>'}},
    };
    for (const auto& c : cases) {
        auto r = fetch(R"({"url":")" + base() + c.path + R"(","responseType":"binary"})");
        // The frame is read directly rather than through value(), which would add a "data" member
        // itself and defeat the check that the head has none.
        Frame f = frame_of(r);
        EXPECT_EQ(f.head["status"], c.status) << c.path;
        // The head's ok follows the HTTP status, unlike r.ok: the 500 row is a successful call
        // whose head says false.
        EXPECT_EQ(f.head["ok"], c.status == 200) << c.path;
        EXPECT_EQ(f.head["url"], base() + c.path);
        EXPECT_TRUE(f.head["headers"].contains("content-type")) << c.path;
        EXPECT_FALSE(f.head.contains("data")) << c.path;
        EXPECT_EQ(f.body, c.body) << c.path;
    }
}

TEST_F(HttpServiceTest, ByteListBodiesAreSentUnchanged) {
    // As octets beside the call's JSON (the page bridge) or as a list of numbers (a JSON-only caller).
    const std::vector<std::uint8_t> bytes = {0, 255, 13, 10, 128, '-', '-'};
    // The bytes sent with this are awkward for text handling: 0 ends a C string, 255 never occurs
    // in UTF-8, 13 10 invites newline conversion, and two dashes resemble a multipart delimiter.
    const std::string args = R"({"url":")" + base() + R"(/echo","method":"POST","headers":{"Content-Type":"multipart/form-data; boundary=x"},"body":[]})";
    auto v = value(fetch_with_octets(args, "body", bytes));
    EXPECT_EQ(v["data"]["body"].get<std::vector<int>>(), std::vector<int>(bytes.begin(), bytes.end()));
    EXPECT_EQ(v["data"]["headers"]["content-type"], "multipart/form-data; boundary=x");
    // The same seven bytes as numbers, with '-' written as 45. No content type is given, and none
    // may be added for a byte list.
    v = value(fetch(R"({"url":")" + base() + R"(/echo","method":"POST","body":[0,255,13,10,128,45,45]})"));
    EXPECT_EQ(v["data"]["body"].get<std::vector<int>>(), std::vector<int>(bytes.begin(), bytes.end()));
    EXPECT_FALSE(v["data"]["headers"].contains("content-type"));
    // 300 does not fit in a byte, so the whole call must fail rather than send it cut down to 300
    // - 256 = 44.
    auto bad = fetch(R"({"url":")" + base() + R"(/echo","method":"POST","body":[1,300]})");
    ASSERT_FALSE(bad.ok);
    EXPECT_NE(bad.payload.find("invalid value"), std::string::npos) << bad.payload;
}

TEST_F(HttpServiceTest, MethodsWithoutBodyAndAGivenContentTypeWin) {
    auto v = value(fetch(R"({"url":")" + base() + R"(/echo","method":"DELETE"})"));
    EXPECT_EQ(v["data"]["method"], "DELETE");
    // A Json body otherwise gets application/json, as the earlier body test shows; a content type
    // from the caller must replace it.
    v = value(fetch(R"({"url":")" + base() + R"(/echo","method":"PUT","headers":{"content-type":"application/x-custom"},"body":{"type":"Json","payload":[1]}})"));
    EXPECT_EQ(v["data"]["method"], "PUT");
    EXPECT_EQ(v["data"]["headers"]["content-type"], "application/x-custom");
}

TEST_F(HttpServiceTest, RedirectsAreFollowedAndTheFinalUrlReported) {
    auto v = value(fetch(R"({"url":")" + base() + R"(/redirect?to=/json"})"));
    EXPECT_EQ(v["status"], 200);
    EXPECT_EQ(v["url"], base() + "/json");
    EXPECT_EQ(v["data"]["a"], 1);
    // A POST redirected with 303 becomes a GET; with 307 it stays a POST with its body.
    v = value(fetch(R"({"url":")" + base() + R"(/redirect?code=303&to=/echo","method":"POST","body":{"type":"Text","payload":"x"}})"));
    EXPECT_EQ(v["data"]["method"], "GET");
    v = value(fetch(R"({"url":")" + base() + R"(/redirect?code=307&to=/echo","method":"POST","body":{"type":"Text","payload":"x"}})"));
    EXPECT_EQ(v["data"]["method"], "POST");
    // The char is stored in the JSON array as the number 120, which matches the echo's list of
    // byte values.
    EXPECT_EQ(v["data"]["body"], json::array({'x'}));
}

TEST_F(HttpServiceTest, PlainNumberTimeoutIsWholeSeconds) {
    // 1 s limit against a 3 s reply fails; a 10 s limit against a 300 ms reply succeeds.
    auto r = fetch(R"({"url":")" + base() + R"(/slow?ms=3000","timeout":1})");
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("error sending request for url"), std::string::npos) << r.payload;
    // The first letter is left out so that both "Timed out" and "timed out" match.
    EXPECT_NE(r.payload.find("imed out"), std::string::npos) << r.payload;
    // This half pins the unit: read as milliseconds, a limit of 10 would expire long before the
    // 300 ms reply.
    EXPECT_TRUE(fetch(R"({"url":")" + base() + R"(/slow?ms=300","timeout":10})").ok);
}

TEST_F(HttpServiceTest, RefusedArgumentsAndUrls) {
    // Each row pairs arguments with a piece of text the error must contain, so a call that fails
    // for some other reason does not pass. In the header and method rows, \r\n is a JSON escape
    // that decodes to a real line break, which on the wire would start a new header line.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"url":"ftp://127.0.0.1/x"})", "only http and https"},
        {R"({"url":"file:///etc/passwd"})", "only http and https"},
        {R"({"url":"not a url"})", "invalid URL"},
        {R"({})", "missing"},
        {R"({"url":")" + base() + R"(/echo","headers":{"X-A":"v\r\nX-Injected: 1"}})", "header value"},
        {R"({"url":")" + base() + R"(/echo","headers":{"Bad Name":"v"}})", "header name"},
        {R"({"url":")" + base() + R"(/echo","method":"GET /x HTTP/1.1\r\n"})", "HTTP method"},
        {R"({"url":")" + base() + R"(/echo","body":{"type":"Bytes","payload":[1,256]}})", "invalid value"},
        {R"({"url":")" + base() + R"(/echo","body":{"type":"Form","payload":{}}})", "Bytes"},
        {R"({"url":")" + base() + R"(/echo","timeout":-1})", "seconds"},
        {R"({"url":")" + base() + R"(/echo","responseType":"xml"})", "binary"},
    };
    for (const auto& [args, needle] : cases) {
        auto r = fetch(args);
        ASSERT_FALSE(r.ok) << args;
        EXPECT_NE(r.payload.find(needle), std::string::npos) << args << " -> " << r.payload;
    }
}

TEST_F(HttpServiceTest, ProxyPortSendsTheRequestThroughTheLocalProxy) {
    // The peer stands in for a proxy core: it answers the absolute-form request itself, so a name
    // that resolves nowhere still answers, and the environment's no_proxy is not consulted.
    const char* old = std::getenv("no_proxy");
    // The value is copied because the pointer from getenv may become invalid once setenv changes
    // the variable; afterwards old serves only to tell whether it was set.
    std::string saved = old ? old : "";
    ::setenv("no_proxy", "*", 1);
    auto v = value(fetch(R"({"url":"http://media.invalid/echo?x=1","headers":{"Range":"bytes=0-"},"proxyPort":)" +
                         std::to_string(http_->port()) + "}"));
    // Put back right after the call, before the checks; a variable that was absent is removed
    // again rather than left empty.
    if (old) ::setenv("no_proxy", saved.c_str(), 1);
    else ::unsetenv("no_proxy");
    // A proxy is sent the full URL as the request target; a direct request would have carried only
    // /echo?x=1.
    EXPECT_EQ(v["data"]["target"], "http://media.invalid/echo?x=1");
    EXPECT_EQ(v["data"]["headers"]["range"], "bytes=0-");
    EXPECT_EQ(v["url"], "http://media.invalid/echo?x=1");
    // 0 and 65536 lie just outside the valid range 1 to 65535, and the third value is a string
    // where a number is required.
    for (const char* bad : {"0", "65536", "\"8080\""}) {
        auto r = fetch(std::string(R"({"url":"http://a.invalid/","proxyPort":)") + bad + "}");
        ASSERT_FALSE(r.ok) << bad;
        EXPECT_NE(r.payload.find("proxyPort"), std::string::npos) << r.payload;
    }
}

TEST_F(HttpServiceTest, UnreachablePeerIsAnError) {
    // A port held bound but not listening refuses every connection, and no other program can
    // take it while it is held.
    int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(held, 0);
    // Zeroing the address leaves the port at 0, which makes bind pick a free one; getsockname then
    // reads back which it was.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const int port = ntohs(addr.sin_port);
    // The socket must stay open during this call to keep the port reserved. It is closed before
    // the assertions, so a failing one cannot leave it open.
    auto r = fetch(R"({"url":"http://127.0.0.1:)" + std::to_string(port) + R"(/json"})");
    ::close(held);
    ASSERT_FALSE(r.ok);
    EXPECT_NE(r.payload.find("error sending request for url (http://127.0.0.1:"), std::string::npos) << r.payload;
}

TEST(HttpServiceTls, VerifiesAgainstTheCaNamedInTheEnvironment) {
    // Declared before the peer and therefore destroyed after it, so the certificate directory
    // outlasts the child that was given its path.
    tolvany::test::TempDir certs;
    auto made = tolvany::platform::run_process(
        {"/bin/sh", (tolvany::test::source_dir() / "tests/peers/account/make_certs.sh").string(), certs.str()});
    ASSERT_TRUE(made.ok() && made->exit_code == 0) << (made.ok() ? made->err : made.error());
    Peer https({"node", peer_script(), certs.str()});
    // The same peer is reached by address and by name, so the certificate has to verify for both.
    const std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + "/json";
    const std::string localhost = "https://localhost:" + std::to_string(https.port()) + "/json";

    const char* saved_bundle = std::getenv("CURL_CA_BUNDLE");
    const char* saved_file = std::getenv("SSL_CERT_FILE");
    std::string keep_bundle = saved_bundle ? saved_bundle : "", keep_file = saved_file ? saved_file : "";

    // Both variables are cleared first, so a CA already named in the environment cannot affect the
    // refusal check.
    unsetenv("CURL_CA_BUNDLE");
    unsetenv("SSL_CERT_FILE");
    auto refused = fetch(R"({"url":")" + url + R"("})");
    EXPECT_FALSE(refused.ok) << "an unknown CA must not be accepted";

    // One variable is set at a time, proving that each works alone. Since the refused call came
    // earlier in the same process, this also requires a changed setting to take effect on the next
    // call.
    for (const char* var : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        setenv(var, (certs / "ca.pem").c_str(), 1);
        EXPECT_EQ(value(fetch(R"({"url":")" + url + R"("})"))["data"]["a"], 1) << var;
        EXPECT_EQ(value(fetch(R"({"url":")" + localhost + R"("})"))["data"]["a"], 1) << var;
        unsetenv(var);
    }

    // Variables that were absent at the start need no step here, because the loop has already
    // unset them.
    if (saved_bundle) setenv("CURL_CA_BUNDLE", keep_bundle.c_str(), 1);
    if (saved_file) setenv("SSL_CERT_FILE", keep_file.c_str(), 1);
}

}  // namespace
