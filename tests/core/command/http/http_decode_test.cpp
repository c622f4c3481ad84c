// `http_request` argument decoding and the failures that happen before anything is sent.
#include <gtest/gtest.h>

#include <string>

#include "testkit.hpp"

namespace {

using tolvany::test::call;

// Shared by both suites. name becomes part of the GoogleTest test name, so it may hold only
// letters, digits and underscores and must be unique within its suite; args is the complete JSON
// argument text.
struct Case {
    const char* name;
    const char* args;
    const char* error;
};

// Prefix put before every decoding error. Failures found after decoding don't carry it, which is
// how the two suites differ.
std::string invalid(const std::string& why) {
    return "invalid args `req` for command `http_request`: " + why;
}

// Empty, but needed: TEST_P and its list of cases are tied together by the fixture type.
class DecodeFailure : public ::testing::TestWithParam<Case> {};

TEST_P(DecodeFailure, FailsWithTheDecodersText) {
    const auto& c = GetParam();
    auto r = call("http_request", c.args);
    EXPECT_FALSE(r.ok);
    // The whole text is compared, so any change of wording in the decoder shows up here.
    EXPECT_EQ(r.payload, invalid(c.error));
}

// Each row breaks one rule of the record's shape. A repeated key is an error rather than the last
// one winning, in the request as well as in a multipart part. The record may also arrive as a list
// of its fields in order: the last row gives 9 elements where 8 are allowed, and the length is
// reported.
INSTANTIATE_TEST_SUITE_P(
    HttpRequestRecord, DecodeFailure,
    ::testing::Values(
        Case{"missing_method", R"({"req":{"url":"https://localhost/"}})", "missing field `method`"},
        Case{"missing_url", R"({"req":{"method":"GET"}})", "missing field `url`"},
        Case{"duplicate_url", R"({"req":{"method":"GET","url":"https://a/","url":"https://b/"}})",
             "duplicate field `url`"},
        Case{"duplicate_in_part",
             R"({"req":{"method":"POST","url":"https://a/","multipart":[{"name":"a","name":"b"}]}})",
             "duplicate field `name`"},
        Case{"not_a_record", R"({"req":5})", "invalid type: integer `5`, expected struct HttpRequest"},
        Case{"method_not_text", R"({"req":{"method":5,"url":"https://a/"}})",
             "invalid type: integer `5`, expected a string"},
        Case{"header_value_not_text", R"({"req":{"method":"GET","url":"https://a/","headers":{"x":1}}})",
             "invalid type: integer `1`, expected a string"},
        Case{"headers_not_map", R"({"req":{"method":"GET","url":"https://a/","headers":"x"}})",
             "invalid type: string \"x\", expected a map"},
        Case{"body_not_text", R"({"req":{"method":"GET","url":"https://a/","body":{}}})",
             "invalid type: map, expected a string"},
        Case{"negative_timeout", R"({"req":{"method":"GET","url":"https://a/","timeout_ms":-1}})",
             "invalid value: integer `-1`, expected u64"},
        Case{"unknown_response_type", R"({"req":{"method":"GET","url":"https://a/","response_type":"xml"}})",
             "unknown variant `xml`, expected one of `json`, `text`, `binary`"},
        Case{"part_without_name", R"({"req":{"method":"POST","url":"https://a/","multipart":[{"value":"v"}]}})",
             "missing field `name`"},
        Case{"part_not_record", R"({"req":{"method":"POST","url":"https://a/","multipart":[true]}})",
             "invalid type: boolean `true`, expected struct MultipartPart"},
        Case{"too_many_elements", R"({"req":["GET","https://a/",null,null,null,null,null,null,1]})",
             "invalid length 9, expected struct HttpRequest with 8 elements"}),
    [](const auto& info) { return std::string(info.param.name); });

// The arguments of these cases have the right shape and are refused for their values. A separate
// type keeps this list of cases from being run by the decoding test.
class RequestFailure : public ::testing::TestWithParam<Case> {};

// Several rows point at port 1 on loopback. If a check were skipped, the request would go no
// further than this machine and fail with a different text, which the comparison would catch.
TEST_P(RequestFailure, FailsBeforeSending) {
    const auto& c = GetParam();
    auto r = call("http_request", c.args);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.payload, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    HttpRequestChecks, RequestFailure,
    ::testing::Values(
        Case{"empty_method", R"({"req":{"method":"","url":"https://127.0.0.1:1/"}})", "invalid HTTP method"},
        Case{"method_with_space", R"({"req":{"method":"GE T","url":"https://127.0.0.1:1/"}})", "invalid HTTP method"},
        Case{"no_scheme", R"({"req":{"method":"GET","url":"api/v1/x"}})", "relative URL without a base"},
        Case{"empty_host", R"({"req":{"method":"GET","url":"http:///"}})", "empty host"},
        Case{"empty_host_after_user", R"({"req":{"method":"GET","url":"https://user@/x"}})", "empty host"},
        Case{"port_then_more", R"({"req":{"method":"GET","url":"http://h:80a:/"}})", "invalid port number"},
        Case{"port_too_big", R"({"req":{"method":"GET","url":"http://a:99999/"}})", "invalid port number"},
        Case{"port_not_number", R"({"req":{"method":"GET","url":"http://a:8x/"}})", "invalid port number"},
        // Hosts as the URL standard reads them; nothing is sent.
        Case{"ipv6_unclosed", R"({"req":{"method":"GET","url":"http://[::1"}})", "invalid IPv6 address"},
        Case{"ipv6_unclosed_with_path", R"({"req":{"method":"GET","url":"https://[::1:8/x"}})", "invalid IPv6 address"},
        Case{"ipv6_too_few_pieces", R"({"req":{"method":"GET","url":"http://[1:2]/"}})", "invalid IPv6 address"},
        Case{"ipv6_zone", R"({"req":{"method":"GET","url":"http://[fe80::1%25eth0]/"}})", "invalid IPv6 address"},
        Case{"ipv4_octet_too_big", R"({"req":{"method":"GET","url":"http://1.2.3.256/"}})", "invalid IPv4 address"},
        Case{"ipv4_before_port", R"({"req":{"method":"GET","url":"http://1.2.3.256:99999/"}})", "invalid IPv4 address"},
        Case{"ipv4_five_parts", R"({"req":{"method":"GET","url":"http://1.2.3.4.5/"}})", "invalid IPv4 address"},
        Case{"ipv4_beyond_32_bits", R"({"req":{"method":"GET","url":"http://4294967296/"}})", "invalid IPv4 address"},
        Case{"ipv4_bad_octal", R"({"req":{"method":"GET","url":"http://1.2.3.08/"}})", "invalid IPv4 address"},
        Case{"data_url", R"({"req":{"method":"GET","url":"data:text/plain,hi"}})",
             "builder error for url (data:text/plain,hi): URL scheme is not allowed"},
        Case{"file_url", R"({"req":{"method":"GET","url":"file:///etc/hostname"}})",
             "builder error for url (file:///etc/hostname): URL scheme is not allowed"},
        Case{"base64_without_padding",
             R"({"req":{"method":"POST","url":"https://127.0.0.1:1/","multipart":[{"name":"f","content_base64":"YWI"}]}})",
             "invalid base64: Invalid padding"},
        Case{"base64_bad_symbol",
             R"({"req":{"method":"POST","url":"https://127.0.0.1:1/","multipart":[{"name":"f","content_base64":"YW*j"}]}})",
             "invalid base64: Invalid symbol 42, offset 2."},
        Case{"bad_media_type",
             R"({"req":{"method":"POST","url":"https://127.0.0.1:1/","multipart":[{"name":"f","content_base64":"","content_type":"not a type"}]}})",
             "builder error: invalid media type `not a type`"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
