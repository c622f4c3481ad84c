#pragma once
// Reading a share link as a URL the way the WHATWG URL Standard reads a URL of a non-special scheme
// (trojan, vless, ss, ...): user and password as serialized, host text, port and the query map.
// Written by hand: Boost.URL follows RFC 3986, whose host, user-information and port rules differ.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tolvany::proxy {

struct ShareUrl {
    std::string scheme;    // lower case
    std::string username;  // percent-encoded as serialized; "" when none
    std::string password;  // likewise
    std::string host;      // serialized host ("" when none; IPv6 in brackets)
    std::optional<std::uint16_t> port;
    std::map<std::string, std::string> query;  // application/x-www-form-urlencoded; a later pair wins
};

// nullopt when the text is not a valid URL (or has a special scheme such as http).
std::optional<ShareUrl> parse_share_url(std::string_view text);

// application/x-www-form-urlencoded parsing of a query string (without the "?").
std::map<std::string, std::string> parse_form_query(std::string_view q);

}  // namespace tolvany::proxy
