// Reading the relay's addresses: the given text made acceptable to the strict parser, then parsed.
#include "command/http/address.hpp"

#include <cctype>
#include <optional>
#include <string>

#include <boost/url/parse.hpp>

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
    const std::string text = normalize_url_text(given);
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
