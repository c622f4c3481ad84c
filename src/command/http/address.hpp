#pragma once
// The relay's addresses: the page's text read as the URL standard (and so a browser) reads it,
// query encoding and origins. The address a key is judged by is the address sent: both come from
// one reading, and the text sent is its serialisation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvany::http {

// An address read by parse_url. For the special schemes (http, https, ws, wss) every part is filled
// as the standard's parser leaves it: the parts percent-encoded, the host serialised (a domain in
// lower-case ASCII, an IPv4 address in dotted decimal, an IPv6 address compressed in brackets), the
// port absent when it is the scheme's own. Other schemes keep only their name and the text given.
struct WebUrl {
    std::string scheme;  // lower case
    bool special = false;
    std::string username, password;
    std::string host;
    std::optional<std::uint16_t> port;
    std::vector<std::string> path;  // segments; "/" joins them
    std::optional<std::string> query, fragment;
    std::string opaque;  // the whole text, for a scheme that is not special

    // The serialisation (the standard's href).
    std::string href() const;
    // scheme://host:port with the effective port.
    std::string origin() const;
};

// `given` read as the standard's parser reads it, against `base` when it is relative; the fault in
// the wording the relay has always used ("invalid port number", "empty host", ...).
Result<WebUrl> parse_url(std::string_view given, const WebUrl* base = nullptr);

// application/x-www-form-urlencoded, as browsers write it.
std::string form_encode(std::string_view s);

}  // namespace tolvany::http
