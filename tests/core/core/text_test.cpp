// The text helpers: case, the three trims and the HTTP token grammar.
#include <gtest/gtest.h>

#include "core/text.hpp"

namespace text = tolvany::text;

// Case mapping touches ASCII letters and passes other bytes through, which keeps multi-byte UTF-8
// characters whole. For the same reason `iequals` finds Ä and ä different.
TEST(Text, CaseLeavesNonAsciiBytesAlone) {
    EXPECT_EQ(text::ascii_lower("Content-TYPE ÄÖ"), "content-type ÄÖ");
    EXPECT_EQ(text::ascii_upper("get ß"), "GET ß");
    EXPECT_TRUE(text::iequals("WebSocket", "websocket"));
    EXPECT_FALSE(text::iequals("websocket", "websockets"));
    EXPECT_FALSE(text::iequals("Ä", "ä"));
}

TEST(Text, Trims) {
    struct Case {
        // One input and what each trim must leave, from narrowest to widest: `ows` drops spaces
        // and tabs, `blank` also CR and LF, `space` also form feed, vertical tab and Unicode white
        // space. For space, tab, CR, LF the first stops at the CR and leaves CR LF, while the
        // other two leave nothing.
        std::string in, ows, blank, space;
    } cases[] = {
        {" \t a b \t ", "a b", "a b", "a b"},
        {"\r\n a \r\n", "\r\n a \r\n", "a", "a"},
        {"\f\va\v\f", "\f\va\v\f", "\f\va\v\f", "a"},
        {" \t\r\n", "\r\n", "", ""},
        {"", "", "", ""},
        // Unicode white space (U+3000, U+00A0, NEL, U+2003) only for trim_space; other letters stay.
        {"\u3000\u00a0a\u0085\u2003", "\u3000\u00a0a\u0085\u2003", "\u3000\u00a0a\u0085\u2003", "a"},
        {"\u3000\u4e2d\u3000", "\u3000\u4e2d\u3000", "\u3000\u4e2d\u3000", "\u4e2d"},
        {"\u00e9", "\u00e9", "\u00e9", "\u00e9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(text::trim_ows(c.in), c.ows);
        EXPECT_EQ(text::trim_blank(c.in), c.blank);
        EXPECT_EQ(text::trim_space(c.in), c.space);
    }
}

TEST(Text, Tokens) {
    for (const char* good : {"GET", "x-custom_1", "!#$%&'*+-.^_`|~", "M-SEARCH"}) EXPECT_TRUE(text::is_token(good)) << good;
    // An empty string is no token, though the next test accepts it as a header value.
    for (const char* bad : {"", "a b", "a:b", "a\"", "é", "a\r\n", "(x)", "a/b"}) EXPECT_FALSE(text::is_token(bad)) << bad;
}

TEST(Text, HeaderValues) {
    for (const char* good : {"", "ttwid=TT; a=b", "a\tb", "é \"x\""}) EXPECT_TRUE(text::is_header_value(good)) << good;
    // CR and LF would end a header line early, so a value holding them is refused like other
    // control characters; tab is the exception accepted above.
    for (const char* bad : {"a\r\nb", "a\nb", "\x01", "a\x7f"}) EXPECT_FALSE(text::is_header_value(bad)) << bad;
}
