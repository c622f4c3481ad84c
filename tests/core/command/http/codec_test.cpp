// Body text decoding.
#include <gtest/gtest.h>

#include "command/http/http_command.hpp"

namespace http = tolvany::http;

// A byte order mark beats the declared charset, and an unknown charset falls back to UTF-8, where
// a stray 0xFF becomes U+FFFD. The UTF-16 row passes its length, 6, because its bytes contain
// NULs.
TEST(BodyText, CharsetAndByteOrderMark) {
    struct Case {
        std::string bytes, content_type, text;
    } cases[] = {
        {"\xD6\xD0\xCE\xC4", "text/plain; charset=GBK", "中文"},
        {"\xD6\xD0\xCE\xC4", "text/plain; charset=\"gb2312\"", "中文"},
        {"caf\xE9", "text/html;charset=ISO-8859-1", "café"},
        {"\xEF\xBB\xBFok", "text/plain; charset=GBK", "ok"},
        {std::string("\xFF\xFEh\0i\0", 6), "text/plain", "hi"},
        {"a\xFF" "b", "text/plain", "a\xEF\xBF\xBD" "b"},
        {"plain", "text/plain; charset=no-such-charset", "plain"},
        {"中文", "", "中文"},
    };
    for (const auto& c : cases) EXPECT_EQ(http::decode_body_text(c.bytes, c.content_type), c.text) << c.content_type;
}

// A subdomain must end in a dot plus the domain, so a mere common suffix such as the leading x
// doesn't match. An empty domain matches nothing, not even an empty host.
TEST(KeyDomain, MatchesTheDomainAndItsSubdomainsOnly) {
    struct Case {
        const char* host;
        const char* domain;
        bool match;
    } cases[] = {
        {"siliconflow.cn", "siliconflow.cn", true},   {"api.siliconflow.cn", "siliconflow.cn", true},
        {"a.b.siliconflow.cn", "siliconflow.cn", true}, {"xsiliconflow.cn", "siliconflow.cn", false},
        {"siliconflow.cn.example.org", "siliconflow.cn", false}, {"cn", "siliconflow.cn", false},
        {"api.siliconflow.cn", "", false},            {"", "", false},
    };
    for (const auto& c : cases) EXPECT_EQ(http::host_in_domain(c.host, c.domain), c.match) << c.host;
}
