#include "command/proxy/share_url.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "net/url_host.hpp"

#include <cctype>

namespace tolvany::proxy {
namespace {

bool is_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a character that is no hex digit; percent_decode relies on that to leave a broken
// escape alone.
int hex_val(unsigned char c) {
    if (is_digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The argument is unsigned so that a byte above 0x7F shifts to an index from 0 to 15; ":" (0x3A)
// gives "%3A".
void pct(std::string& out, unsigned char c) {
    static const char* hex = "0123456789ABCDEF";
    out.push_back('%');
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
}

// The userinfo percent-encode set (C0 controls, non-ASCII and the listed ASCII characters).
bool in_userinfo_set(unsigned char c) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (c) {
        case ' ': case '"': case '#': case '<': case '>': case '?': case '`': case '{': case '}':
        case '/': case ':': case ';': case '=': case '@': case '[': case '\\': case ']': case '^':
        case '|':
            return true;
        default:
            return false;
    }
}

std::string encode_userinfo(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (in_userinfo_set(c)) pct(out, c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

// "%" is allowed here, so escapes in a host pass through unchanged. Control characters not listed
// are not refused either; parse_opaque_host percent-encodes them.
bool forbidden_host_char(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

std::optional<std::string> parse_opaque_host(std::string_view h) {
    if (!h.empty() && h.front() == '[') {
        if (h.back() != ']') return std::nullopt;
        auto v6 = net::parse_ipv6(h.substr(1, h.size() - 2));
        if (!v6.ok()) return std::nullopt;
        return std::move(v6).value();
    }
    std::string out;
    for (unsigned char c : h) {
        if (forbidden_host_char(c)) return std::nullopt;
        if (c < 0x20 || c > 0x7E) pct(out, c);
        else out.push_back(static_cast<char>(c));
    }
    return out;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both digits must lie inside the text. Otherwise, or when one is not hex, the "%" is
        // copied literally: "100%" and "%4G" come out unchanged.
        if (s[i] == '%' && i + 2 < s.size()) {
            int a = hex_val(s[i + 1]), b = hex_val(s[i + 2]);
            if (a >= 0 && b >= 0) {
                out.push_back(static_cast<char>(a * 16 + b));
                i += 2;
                continue;
            }
        }
        out.push_back(s[i]);
    }
    return out;
}


}  // namespace

std::map<std::string, std::string> parse_form_query(std::string_view q) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The bound is inclusive because start may equal the size, after a trailing "&" or for an
    // empty query; that last part is empty and gets skipped.
    while (start <= q.size()) {
        std::size_t amp = q.find('&', start);
        if (amp == std::string_view::npos) amp = q.size();
        std::string_view part = q.substr(start, amp - start);
        if (!part.empty()) {
            // Only the first "=" separates, so "a=b=c" gives the value "b=c". A part without "="
            // becomes a name with an empty value.
            std::size_t eq = part.find('=');
            std::string name(part.substr(0, eq));
            std::string value(eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1));
            // Plus signs must be replaced before percent-decoding, or an escaped plus would turn
            // into a space as well: "1+2%2B3" has to give "1 2+3".
            for (auto& c : name)
                if (c == '+') c = ' ';
            for (auto& c : value)
                if (c == '+') c = ' ';
            out[text::utf8_lossy(percent_decode(name))] = text::utf8_lossy(percent_decode(value));
        }
        start = amp + 1;
    }
    return out;
}

std::optional<ShareUrl> parse_share_url(std::string_view text) {
    // Leading and trailing C0 controls and spaces are cut; tabs and line breaks dropped anywhere.
    std::size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= 0x20) ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= 0x20) --e;
    // The views taken below point into this copy, so it has to live until the return; the result
    // holds strings of its own.
    std::string in;
    for (char c : text.substr(b, e - b))
        if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

    ShareUrl u;
    std::size_t i = 0;
    if (in.empty() || !is_alpha(in[0])) return std::nullopt;
    while (i < in.size() && (is_alpha(in[i]) || is_digit(in[i]) || in[i] == '+' || in[i] == '-' || in[i] == '.')) {
        u.scheme.push_back(text::ascii_lower(in[i]));
        ++i;
    }
    if (i >= in.size() || in[i] != ':') return std::nullopt;
    // The scheme was lowered while it was collected, so "HTTP" is caught as well.
    for (const char* special : {"http", "https", "ws", "wss", "ftp", "file"})
        if (u.scheme == special) return std::nullopt;
    std::string_view rest = std::string_view(in).substr(i + 1);

    // Query: between the first "?" and the fragment.
    std::string_view before_frag = rest.substr(0, rest.find('#'));
    if (auto qm = before_frag.find('?'); qm != std::string_view::npos) {
        u.query = parse_form_query(before_frag.substr(qm + 1));
        before_frag = before_frag.substr(0, qm);
    }
    // This still counts as success, with scheme and query filled in and the text after the scheme
    // dropped, so a caller that needs a server must check for an empty host.
    if (before_frag.substr(0, 2) != "//") return u;  // no authority: no host

    std::string_view auth = before_frag.substr(2);
    // A "/" alone ends the authority here, since "?" and "#" were cut off above.
    auth = auth.substr(0, auth.find('/'));
    std::string_view hostport = auth;
    if (auto at = auth.rfind('@'); at != std::string_view::npos) {
        std::string_view info = auth.substr(0, at);
        hostport = auth.substr(at + 1);
        if (hostport.empty()) return std::nullopt;  // credentials without a host
        // The first colon splits user from password and later ones are encoded: "u:a:b" gives "u"
        // and "a%3Ab".
        auto colon = info.find(':');
        u.username = encode_userinfo(info.substr(0, colon));
        if (colon != std::string_view::npos) u.password = encode_userinfo(info.substr(colon + 1));
    }
    // The port starts at the first ":" outside brackets.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    // Brackets shield the colons of an IPv6 address, so "[::1]:443" splits at index 5. An unclosed
    // bracket hides every later colon, and parse_opaque_host then refuses the whole text.
    for (std::size_t k = 0; k < hostport.size(); ++k) {
        if (hostport[k] == '[') in_brackets = true;
        else if (hostport[k] == ']') in_brackets = false;
        else if (hostport[k] == ':' && !in_brackets) {
            colon = k;
            break;
        }
    }
    std::string_view host = hostport.substr(0, colon);
    if (colon != std::string_view::npos) {
        if (host.empty()) return std::nullopt;
        std::string_view port = hostport.substr(colon + 1);
        // A colon with nothing behind it is valid and leaves the port unset, which differs from an
        // explicit port 0.
        if (!port.empty()) {
            std::uint32_t v = 0;
            for (char c : port) {
                if (!is_digit(c)) return std::nullopt;
                v = v * 10 + static_cast<std::uint32_t>(c - '0');
                // Checking after each digit keeps v small enough that the next multiplication
                // cannot overflow, however long the text is. Leading zeros are accepted: "0443" is
                // 443.
                if (v > 65535) return std::nullopt;
            }
            u.port = static_cast<std::uint16_t>(v);
        }
    }
    auto h = parse_opaque_host(host);
    if (!h) return std::nullopt;
    u.host = std::move(*h);
    return u;
}

}  // namespace tolvany::proxy
