// Which key goes on the wire, by host and scheme. Real host names reach the peer through its
// forward proxy (HTTPS_PROXY / http_proxy), so the domain rules see the names a user would.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "command/http/http_command.hpp"
#include "core/base64.hpp"
#include "core/settings.hpp"
#include "relay_testing.hpp"

namespace {

using nlohmann::json;
using tolvany::test::AiPeer;
using tolvany::test::recorded_header;
using tolvany::test::relay_ok;

const std::string kSpeechKey = "sk-speech-0001";
const std::string kChatKey = "sk-chat-0002";

std::string keys_overlay(const std::string& speech_key, const std::string& chat_key,
                         const std::string& speech_domain = "siliconflow.cn",
                         const std::string& chat_domain = "aliyuncs.com") {
    return json{{"http",
                 {{"speech_service_key", speech_key},
                  {"chat_service_key", chat_key},
                  {"speech_service_domain", speech_domain},
                  {"chat_service_domain", chat_domain}}}}
        .dump();
}

class Keys : public ::testing::Test {
protected:
    void SetUp() override {
        AiPeer::get().reset();
        unsetenv("SILICONFLOW_API_KEY");
        unsetenv("ALIYUNCS_API_KEY");
        tolvany::load_settings_for_test(
            keys_overlay(tolvany::base64::encode(kSpeechKey), tolvany::base64::encode(kChatKey)));
    }
    void TearDown() override {
        unsetenv("SILICONFLOW_API_KEY");
        unsetenv("ALIYUNCS_API_KEY");
    }
    // The authorization header the peer saw for a GET of `url`.
    static std::optional<std::string> sent_auth(const std::string& url, const char* caller_auth = nullptr) {
        json req{{"method", "GET"}, {"url", url}};
        if (caller_auth) req["headers"] = {{"Authorization", caller_auth}};
        auto v = relay_ok(req);
        if (v.is_null()) return "<failed>";
        return recorded_header(AiPeer::get().last_request(), "authorization");
    }
};

struct HostCase {
    const char* url;
    const char* caller_auth;
    std::optional<std::string> expected;
};

TEST_F(Keys, KeyOnTheWireByHostAndScheme) {
    const HostCase cases[] = {
        {"https://api.siliconflow.cn/echo", nullptr, "Bearer " + kSpeechKey},
        {"https://siliconflow.cn/echo", nullptr, "Bearer " + kSpeechKey},
        {"https://API.SiliconFlow.CN/echo", nullptr, "Bearer " + kSpeechKey},
        {"https://dashscope.aliyuncs.com/echo", nullptr, "Bearer " + kChatKey},
        // The caller's own header is replaced for the services...
        {"https://dashscope.aliyuncs.com/echo", "Basic dXNlcjpwdw==", "Bearer " + kChatKey},
        // ...and passed through unchanged elsewhere.
        {"https://other.example.org/echo", "Basic dXNlcjpwdw==", "Basic dXNlcjpwdw=="},
        {"https://other.example.org/echo", nullptr, std::nullopt},
        // Look-alike hosts get nothing.
        {"https://xsiliconflow.cn/echo", nullptr, std::nullopt},
        {"https://siliconflow.cn.example.org/echo", nullptr, std::nullopt},
        {"https://api.siliconflow.cn.example.org/echo", nullptr, std::nullopt},
        // Never in the clear.
        {"http://api.siliconflow.cn/echo", nullptr, std::nullopt},
        {"http://dashscope.aliyuncs.com/echo", "Basic abc", "Basic abc"},
    };
    for (const auto& c : cases) EXPECT_EQ(sent_auth(c.url, c.caller_auth), c.expected) << c.url;
}

TEST_F(Keys, EmptyDomainMatchesNoHost) {
    tolvany::load_settings_for_test(keys_overlay(tolvany::base64::encode(kSpeechKey),
                                                 tolvany::base64::encode(kChatKey), "", ""));
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo"), std::nullopt);
    EXPECT_EQ(sent_auth("https://dashscope.aliyuncs.com/echo"), std::nullopt);
}

TEST_F(Keys, EnvironmentWhenNoKeyIsConfigured) {
    struct Case {
        const char* setting;  // the configured speech key text
        const char* env;      // SILICONFLOW_API_KEY, or nullptr for unset
        std::optional<std::string> expected;
    } cases[] = {
        {"", "env-speech", "Bearer env-speech"},
        {"%%%not base64", "env-speech", "Bearer env-speech"},
        // Nothing found: the caller's header stays.
        {"", nullptr, "Basic caller"},
        // Set but empty: "Bearer " and nothing (the peer trims the trailing space).
        {"", "", "Bearer"},
    };
    for (const auto& c : cases) {
        tolvany::load_settings_for_test(keys_overlay(c.setting, tolvany::base64::encode(kChatKey)));
        if (c.env) setenv("SILICONFLOW_API_KEY", c.env, 1);
        else unsetenv("SILICONFLOW_API_KEY");
        EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo", "Basic caller"), c.expected)
            << "setting=" << c.setting << " env=" << (c.env ? c.env : "(unset)");
    }
    // The speech host with no speech key never falls back to the chat key.
    unsetenv("SILICONFLOW_API_KEY");
    tolvany::load_settings_for_test(keys_overlay("", tolvany::base64::encode(kChatKey)));
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo", "Basic caller"), "Basic caller");
}

TEST_F(Keys, KeyThatIsNotAHeaderValueIsNotSent) {
    tolvany::load_settings_for_test(
        keys_overlay(tolvany::base64::encode("bad\nkey"), tolvany::base64::encode(kChatKey)));
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo", "Basic caller"), "Basic caller");
}

TEST_F(Keys, RedirectToAnotherHostOrToPlainHttpDropsTheKey) {
    struct Case {
        const char* to;
        std::optional<std::string> second;  // authorization at the redirect's target
    } cases[] = {
        {"https://other.example.org/echo", std::nullopt},
        {"http://api.siliconflow.cn/echo", std::nullopt},
        {"https://api.siliconflow.cn/echo", "Bearer " + kSpeechKey},
    };
    for (const auto& [to, second] : cases) {
        AiPeer::get().reset();
        auto v = relay_ok(json{{"method", "GET"}, {"url", std::string("https://api.siliconflow.cn/redirect?to=") + to}});
        ASSERT_EQ(v["status"], 200) << to;
        auto seen = AiPeer::get().requests();
        std::vector<json> answered;
        for (const auto& r : seen)
            if (r["scheme"] != "connect") answered.push_back(r);
        ASSERT_EQ(answered.size(), 2u) << to;
        EXPECT_EQ(recorded_header(answered[0], "authorization"), "Bearer " + kSpeechKey);
        EXPECT_EQ(recorded_header(answered[1], "authorization"), second) << to;
    }
}

// The host the relay asked the forward proxy for, per request it answered ("" for a direct one).
std::vector<std::string> tunnel_targets() {
    std::vector<std::string> out;
    for (const auto& r : AiPeer::get().requests())
        if (r["scheme"] == "connect") out.push_back(r["target"]);
    return out;
}

TEST_F(Keys, TheKeyIsJudgedByTheHostTheRequestGoesTo) {
    struct Case {
        const char* url;
        bool key;
        const char* tunnel;  // the host and port the request went to
    } cases[] = {
        // The last "@" ends the user information.
        {"https://x@api.siliconflow.cn@other.example.org/echo", false, "other.example.org:443"},
        {"https://api.siliconflow.cn@other.example.org/echo", false, "other.example.org:443"},
        {"https://other.example.org@api.siliconflow.cn/echo", true, "api.siliconflow.cn:443"},
        // Escapes in the host are read, and the host is sent as read.
        {"https://%61pi.siliconflow.cn/echo", true, "api.siliconflow.cn:443"},
        {"https://api%2Esiliconflow.cn/echo", true, "api.siliconflow.cn:443"},
        {"https://api.siliconflow.cn%2Eexample.org/echo", false, "api.siliconflow.cn.example.org:443"},
        {"https:api.siliconflow.cn/echo", true, "api.siliconflow.cn:443"},
        {"https:\\\\api.siliconflow.cn\\echo", true, "api.siliconflow.cn:443"},
    };
    for (const auto& c : cases) {
        AiPeer::get().reset();
        auto r = tolvany::test::relay(json{{"method", "GET"}, {"url", c.url}});
        ASSERT_TRUE(r.ok) << c.url << ": " << r.payload;
        auto auth = recorded_header(AiPeer::get().last_request(), "authorization");
        EXPECT_EQ(auth == "Bearer " + kSpeechKey, c.key) << c.url << ": " << auth.value_or("(none)");
        EXPECT_EQ(tunnel_targets(), std::vector<std::string>{c.tunnel}) << c.url;
    }
}

// A loopback listener that is never answered: whether anything connected to it.
class SilentListener {
public:
    SilentListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            throw std::runtime_error("listener failed");
        port_ = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd_); }
    int port() const { return port_; }
    bool connected() const {
        pollfd p{fd_, POLLIN, 0};
        return ::poll(&p, 1, 0) > 0;
    }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST_F(Keys, AnAddressTheStandardRefusesIsSentNowhere) {
    SilentListener listener;
    const std::string port = std::to_string(listener.port());
    // "SERVICE:.localhost:PORT" would be SERVICE.localhost:PORT, a loopback name, once its empty port is dropped.
    for (const std::string& url : std::vector<std::string>{"https://api.siliconflow.cn:.localhost:" + port + "/v1",
                                                           "https://api.siliconflow.cn:443a:/v1",
                                                           "https://x@api.siliconflow.cn@/v1"}) {
        AiPeer::get().reset();
        auto r = tolvany::test::relay(json{{"method", "GET"}, {"url", url}, {"timeout_ms", 2000}});
        EXPECT_FALSE(r.ok) << url;
        EXPECT_FALSE(listener.connected()) << url;
        EXPECT_TRUE(AiPeer::get().requests().empty()) << url << ": " << json(AiPeer::get().requests()).dump();
    }
}

TEST_F(Keys, ARelativeRedirectToAnotherHostDropsTheKey) {
    AiPeer::get().reset();
    auto v = relay_ok(json{{"method", "GET"}, {"url", "https://api.siliconflow.cn/redirect?to=//other.example.org/echo"}});
    ASSERT_EQ(v["status"], 200);
    std::vector<json> answered;
    for (const auto& r : AiPeer::get().requests())
        if (r["scheme"] != "connect") answered.push_back(r);
    ASSERT_EQ(answered.size(), 2u);
    EXPECT_EQ(recorded_header(answered[0], "authorization"), "Bearer " + kSpeechKey);
    EXPECT_EQ(recorded_header(answered[1], "authorization"), std::nullopt);
    EXPECT_EQ(tunnel_targets(), (std::vector<std::string>{"api.siliconflow.cn:443", "other.example.org:443"}));
}

// ---- the settings file, as the program reads it ----

class KeysFromFile : public Keys {
protected:
    tolvany::test::TempDir dir;
    std::string path() const { return (dir / "settings.json").string(); }
    void write(const std::string& text) const { std::ofstream(path(), std::ios::trunc) << text; }
    void TearDown() override {
        tolvany::use_settings_file({});
        Keys::TearDown();
    }
};

TEST_F(KeysFromFile, FileIsReadAnewAtEveryCall) {
    write(keys_overlay(tolvany::base64::encode("sk-first"), ""));
    tolvany::use_settings_file({path(), false});
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo"), "Bearer sk-first");
    write(keys_overlay(tolvany::base64::encode("sk-second"), ""));
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo"), "Bearer sk-second");
    // The domain too: moved away, the host gets no key any more.
    write(keys_overlay(tolvany::base64::encode("sk-second"), "", "example.org"));
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo"), std::nullopt);
}

TEST_F(KeysFromFile, DeeplyNestedFileGivesAClearMessageAndTheDefaults) {
    // Tens of thousands of levels, beside a key that would otherwise be used.
    const int depth = 100000;
    std::string deep = R"({"http":{"speech_service_key":")" + tolvany::base64::encode("sk-deep") +
                       R"(","speech_service_domain":"siliconflow.cn","x":)";
    deep += std::string(depth, '[') + std::string(depth, ']') + "}}";
    write(deep);
    tolvany::use_settings_file({path(), false});
    ::testing::internal::CaptureStderr();
    auto auth = sent_auth("https://api.siliconflow.cn/echo", "Basic caller");
    auto said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(auth, "Basic caller");  // the built-in settings hold no key
    EXPECT_NE(said.find("settings file " + path() + " nests deeper than"), std::string::npos) << said;
    EXPECT_NE(said.find("using the built-in settings"), std::string::npos) << said;
    // A file at a sane depth is used again at the next call.
    write(keys_overlay(tolvany::base64::encode("sk-flat"), ""));
    EXPECT_EQ(sent_auth("https://api.siliconflow.cn/echo"), "Bearer sk-flat");
}

}  // namespace
