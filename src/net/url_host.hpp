#pragma once
// The URL standard's host parser for the special schemes (http, https, ws, wss).
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvany::net {

// The host serialised (a domain in lower-case ASCII, an IPv4 address in dotted decimal, an IPv6
// address compressed in brackets) from its text as it stands in the address, or the fault.
Result<std::string> parse_host(std::string_view input);

// An IPv6 address (the text between the brackets) as the standard reads it, serialised with its
// brackets; every byte is read, a NUL included.
Result<std::string> parse_ipv6(std::string_view in);

}  // namespace tolvany::net
