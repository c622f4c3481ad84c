// Reading the relay's addresses: the given text made acceptable to the strict parser, then parsed.
#include "command/http/address.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvany::http {
namespace {

bool is_hex(unsigned char c) { return std::isxdigit(c) != 0; }

bool all_digits(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isdigit(c)) return false;
    return true;
}

// Address text as a browser's address parser reads it, made acceptable to the strict parser:
// surrounding blanks and controls dropped, tabs and line breaks removed, a backslash read as "/"
// before the query, and bytes that may not stand in a path, query or fragment percent-encoded (UTF-8 bytes
// included). The authority is left as it is.
std::string normalize_url_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string s;
    for (char ch : text)
        if (ch != '\t' && ch != '\n' && ch != '\r') s += ch;

    auto colon = s.find(':');
    if (colon == std::string::npos) return s;
    auto scheme = text::ascii_lower(std::string_view(s).substr(0, colon));
    if (scheme != "http" && scheme != "https") return s;
    auto delim = s.find_first_of("?#");
    for (std::size_t i = colon; i < s.size() && i < delim; ++i)
        if (s[i] == '\\') s[i] = '/';
    std::size_t rest = colon + 1;
    if (s.compare(rest, 2, "//") == 0) {
        rest = s.find_first_of("/?#", rest + 2);
        if (rest == std::string::npos) return s;
    }

    static const char* hex = "0123456789ABCDEF";
    std::string out = s.substr(0, rest);
    bool in_fragment = false;
    for (std::size_t i = rest; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool lone_percent = c == '%' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]));
        bool encode = c <= 0x20 || c >= 0x7F || lone_percent || (c == '#' && in_fragment);
        if (c == '#') in_fragment = true;
        switch (c) {
            case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '^': case '[': case ']': case '\\':
                encode = true;
                break;
            default:
                break;
        }
        if (encode) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The port text of "scheme://[userinfo@]host[:port]...", when there is one.
std::optional<std::string_view> port_text(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(sep + 3);
    auto auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auto bracket = auth.rfind(']'); bracket != std::string_view::npos) auth.remove_prefix(bracket + 1);
    auto colon = auth.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return auth.substr(colon + 1);
}

// One part of an IPv4 host as the URL standard reads it: decimal, octal after a leading "0", or
// hexadecimal after "0x" (which may stand alone for 0).
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    int radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (char c : part) {
        int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : (radix == 16 && std::isxdigit(static_cast<unsigned char>(c)))
                    ? text::ascii_lower(c) - 'a' + 10
                    : 99;
        if (d >= radix) return std::nullopt;
        v = v * radix + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;  // too large whatever follows
    }
    return v;
}

std::vector<std::string_view> ipv4_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();  // one trailing dot
    return parts;
}

// Whether the standard reads the host as an IPv4 address: its last label is a number.
bool ends_in_a_number(std::string_view host) {
    auto parts = ipv4_parts(host);
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return true;
    return last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X') && ipv4_number(last).has_value();
}

// The IPv4 address in dotted decimal, or nullopt when the text is none.
std::optional<std::string> parse_ipv4(std::string_view host) {
    auto parts = ipv4_parts(host);
    if (parts.size() > 4) return std::nullopt;
    std::vector<std::uint64_t> n;
    for (auto p : parts) {
        auto v = ipv4_number(p);
        if (!v) return std::nullopt;
        n.push_back(*v);
    }
    for (std::size_t i = 0; i + 1 < n.size(); ++i)
        if (n[i] > 255) return std::nullopt;
    if (n.back() >= (1ull << (8 * (5 - n.size())))) return std::nullopt;
    std::uint64_t a = n.back();
    for (std::size_t i = 0; i + 1 < n.size(); ++i) a += n[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

// The host of an http(s) address as the URL standard reads it, ahead of the general parser whose
// wording differs: a "[" opens an IPv6 address that must close and parse, and a host whose last label
// is a number must be an IPv4 address. The IPv4 address in dotted decimal when the host is one,
// nullopt for any other host, or the standard's error text. `host_at` is where the host text starts.
Result<std::optional<std::string>> read_special_host(std::string_view text, std::size_t& host_at,
                                                      std::size_t& host_size) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::optional<std::string>{};
    auto auth = text.substr(sep + 3);
    auth = auth.substr(0, auth.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auth.starts_with("[")) {
        auto close = auth.find(']');
        if (close == std::string_view::npos || !boost::urls::parse_ipv6_address(auth.substr(1, close - 1)))
            return fail("invalid IPv6 address");
        return std::optional<std::string>{};
    }
    auto host = auth.substr(0, auth.find(':'));
    host_at = static_cast<std::size_t>(host.data() - text.data());
    host_size = host.size();
    std::string decoded;
    for (std::size_t i = 0; i < host.size(); ++i) {
        if (host[i] == '%' && i + 2 < host.size() && is_hex(host[i + 1]) && is_hex(host[i + 2])) {
            decoded += static_cast<char>(std::stoi(std::string(host.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            decoded += text::ascii_lower(host[i]);
        }
    }
    if (decoded.empty() || !ends_in_a_number(decoded)) return std::optional<std::string>{};
    auto v4 = parse_ipv4(decoded);
    if (!v4) return fail("invalid IPv4 address");
    return v4;
}

}  // namespace

// application/x-www-form-urlencoded, as browsers write it.
std::string form_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<boost::urls::url> parse_url(const std::string& given) {
    std::string text = normalize_url_text(given);
    if (auto colon = text.find(':'); colon != std::string::npos) {
        auto scheme = text::ascii_lower(std::string_view(text).substr(0, colon));
        if (scheme == "http" || scheme == "https") {
            std::size_t at = 0, size = 0;
            auto host = read_special_host(text, at, size);  // read before the port, as the standard does
            if (!host.ok()) return fail(host.error());
            if (host.value()) text.replace(at, size, *host.value());  // an IPv4 address in dotted decimal
        }
    }
    if (auto port = port_text(text); port && !all_digits(*port)) return fail("invalid port number");
    auto r = boost::urls::parse_uri(text);
    if (!r) {
        if (boost::urls::parse_relative_ref(text)) return fail("relative URL without a base");
        return fail("invalid domain character");
    }
    boost::urls::url u(*r);
    auto scheme = text::ascii_lower(u.scheme());
    if (scheme == "http" || scheme == "https") {
        if (!u.has_authority() || u.encoded_host().empty()) return fail("empty host");
        if (u.has_port()) {
            auto p = u.port();
            if (p.empty()) {
                u.remove_port();
            } else if (p.size() > 5 || std::stoul(std::string(p)) > 65535) {
                return fail("invalid port number");
            }
        }
        u.set_encoded_host(text::ascii_lower(u.encoded_host()));
        u.set_scheme(scheme);
        if (u.encoded_path().empty()) u.set_encoded_path("/");
    }
    return u;
}


// The origin of a parsed http(s) address: scheme, host and effective port.
std::string origin_of(const boost::urls::url& u) {
    std::string port = u.has_port() ? std::string(u.port()) : (u.scheme() == "https" ? "443" : "80");
    return std::string(u.scheme()) + "://" + std::string(u.encoded_host()) + ":" + port;
}

}  // namespace tolvany::http
