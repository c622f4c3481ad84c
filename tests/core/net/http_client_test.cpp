// The HTTP client's header reading and reason phrases (its exchanges are covered by the relay,
// page HTTP service, proxy and segmented-download tests that use it).
#include <gtest/gtest.h>

#include "net/http_client.hpp"

namespace {

TEST(HttpClient, HeaderLines) {
    // The refused lines leave name and value null, so the loop must skip them before it compares.
    struct Case {
        const char* line;
        bool kept;
        const char* name;
        const char* value;
    } cases[] = {
        {"Content-Type: text/plain", true, "content-type", "text/plain"},
        {"X-Odd:\t  spaced value \t", true, "x-odd", "spaced value"},
        {"Empty:", true, "empty", ""},
        {" folded continuation", false},
        {"\tfolded: too", false},
        {": no name", false},
        {"no colon", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Names come back in lower case. Spaces and tabs are trimmed from both ends of a value but
        // kept inside it, and a line starting with either is refused even if it has a colon.
        auto f = tolvany::net::split_header_line(c.line);
        ASSERT_EQ(f.has_value(), c.kept);
        if (!c.kept) continue;
        EXPECT_EQ(f->name, c.name);
        EXPECT_EQ(f->value, c.value);
    }
}

TEST(HttpClient, ReasonPhrasesAndAddressChecks) {
    EXPECT_EQ(tolvany::net::reason_phrase(200), "OK");
    EXPECT_EQ(tolvany::net::reason_phrase(404), "Not Found");
    EXPECT_EQ(tolvany::net::reason_phrase(503), "Service Unavailable");
    // A code without a known phrase gives an empty string, whether it lies in the usual range,
    // like 599, or not, like 42.
    EXPECT_EQ(tolvany::net::reason_phrase(599), "");
    EXPECT_EQ(tolvany::net::reason_phrase(42), "");

    // The scheme is matched without regard to case and returned in lower case.
    EXPECT_EQ(tolvany::net::check_http_url("HTTPS://a.test/x").value(), "https");
    EXPECT_EQ(tolvany::net::check_http_url("file:///etc/passwd").error(),
              "URL scheme `file` is not allowed: only http and https");
    EXPECT_FALSE(tolvany::net::check_http_url("not a url").ok());
}

}  // namespace
