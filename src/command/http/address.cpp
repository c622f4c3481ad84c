// Reading the relay's addresses with the URL standard's parser, written out here for the special
// schemes: Boost.URL reads RFC 3986, whose readings differ from a browser's (and so from the page's)
// on hosts, user information, ports and paths.
#include "command/http/address.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net/url_host.hpp"
#include "core/text.hpp"

namespace tolvany::http {
namespace {

constexpr const char* kHex = "0123456789ABCDEF";

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

std::optional<std::uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// The standard's percent-encode sets, as they stand in Node's URL.
enum class Set { fragment, special_query, path, userinfo };

bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;  // C0 controls and beyond ASCII
    if (set == Set::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    if (c == ' ' || c == '"' || c == '#' || c == '<' || c == '>') return true;
    if (set == Set::special_query) return c == '\'';
    if (c == '?' || c == '`' || c == '{' || c == '}') return true;
    if (set == Set::path) return false;
    return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void encode_into(std::string& out, unsigned char c, Set set) {
    if (in_set(c, set)) {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
    } else {
        out += static_cast<char>(c);
    }
}


// ---- the parser ----

bool is_single_dot(std::string_view s) { return s == "." || text::ascii_lower(s) == "%2e"; }
bool is_double_dot(std::string_view s) {
    auto l = text::ascii_lower(s);
    return l == ".." || l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, special_authority_slashes,
    special_authority_ignore_slashes, relative, relative_slash, authority, host, port, path_start, path, query,
    fragment,
};

}  // namespace

std::string WebUrl::href() const {
    if (!special) return opaque;
    std::string out = scheme + "://";
    if (!username.empty() || !password.empty()) {
        out += username;
        if (!password.empty()) out += ':' + password;
        out += '@';
    }
    out += host;
    if (port) out += ':' + std::to_string(*port);
    for (const auto& segment : path) out += '/' + segment;
    if (query) out += '?' + *query;
    if (fragment) out += '#' + *fragment;
    return out;
}

std::string WebUrl::origin() const {
    auto effective = port ? port : default_port(scheme);
    return scheme + "://" + host + ":" + (effective ? std::to_string(*effective) : std::string());
}

Result<WebUrl> parse_url(std::string_view given, const WebUrl* base) {
    while (!given.empty() && static_cast<unsigned char>(given.front()) <= 0x20) given.remove_prefix(1);
    while (!given.empty() && static_cast<unsigned char>(given.back()) <= 0x20) given.remove_suffix(1);
    std::string in;
    in.reserve(given.size());
    for (char ch : given)
        if (ch != '\t' && ch != '\n' && ch != '\r') in += ch;

    WebUrl url;
    State state = State::scheme_start;
    std::string buffer;
    bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
    const auto c_at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    const auto slash = [](int c) { return c == '/' || c == '\\'; };  // every scheme parsed here is special
    const auto shorten = [&] {
        if (!url.path.empty()) url.path.pop_back();
    };
    constexpr std::size_t kRestart = static_cast<std::size_t>(-1);  // the next step reads the first character

    // `p` walks the text and one step past its end; a state that hands the character on steps back.
    for (std::size_t p = 0; p <= in.size() || p == kRestart; ++p) {
        const int c = c_at(p);
        switch (state) {
            case State::scheme_start:
                if (is_alpha(c)) {
                    buffer += static_cast<char>(c | 0x20);
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    --p;
                }
                break;
            case State::scheme:
                if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
                    buffer += static_cast<char>(is_alpha(c) ? c | 0x20 : c);
                } else if (c == ':') {
                    url.scheme = std::move(buffer);
                    buffer.clear();
                    if (!default_port(url.scheme)) {
                        // Not an address the relay can send: kept only to be named in its refusal.
                        url.opaque = url.scheme + in.substr(p);
                        return url;
                    }
                    url.special = true;
                    if (base && base->special && base->scheme == url.scheme)
                        state = State::special_relative_or_authority;
                    else
                        state = State::special_authority_slashes;
                } else {
                    buffer.clear();
                    state = State::no_scheme;
                    p = kRestart;
                }
                break;
            case State::no_scheme:
                if (!base || !base->special) return fail("relative URL without a base");
                url.special = true;
                state = State::relative;
                --p;
                break;
            case State::special_relative_or_authority:
                if (c == '/' && c_at(p + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++p;
                } else {
                    state = State::relative;
                    --p;
                }
                break;
            case State::special_authority_slashes:
                state = State::special_authority_ignore_slashes;
                if (c == '/' && c_at(p + 1) == '/') ++p;
                else --p;
                break;
            case State::special_authority_ignore_slashes:
                if (!slash(c)) {
                    state = State::authority;
                    --p;
                }
                break;
            case State::relative:
                url.scheme = base->scheme;
                if (slash(c)) {
                    state = State::relative_slash;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    url.path = base->path;
                    url.query = base->query;
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    } else if (c != -1) {
                        url.query.reset();
                        shorten();
                        state = State::path;
                        --p;
                    }
                }
                break;
            case State::relative_slash:
                if (slash(c)) {
                    state = State::special_authority_ignore_slashes;
                } else {
                    url.username = base->username;
                    url.password = base->password;
                    url.host = base->host;
                    url.port = base->port;
                    state = State::path;
                    --p;
                }
                break;
            case State::authority:
                if (c == '@') {
                    if (at_sign_seen) buffer.insert(0, "%40");
                    at_sign_seen = true;
                    for (unsigned char b : buffer) {
                        if (b == ':' && !password_token_seen) {
                            password_token_seen = true;
                            continue;
                        }
                        encode_into(password_token_seen ? url.password : url.username, b, Set::userinfo);
                    }
                    buffer.clear();
                } else if (c == -1 || slash(c) || c == '?' || c == '#') {
                    if (at_sign_seen && buffer.empty()) return fail("empty host");
                    p -= buffer.size() + 1;
                    buffer.clear();
                    state = State::host;
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::host:
                if ((c == ':' && !inside_brackets) || c == -1 || slash(c) || c == '?' || c == '#') {
                    if (buffer.empty()) return fail("empty host");
                    auto host = net::parse_host(buffer);
                    if (!host.ok()) return fail(host.error());
                    url.host = std::move(host).value();
                    buffer.clear();
                    if (c == ':') {
                        state = State::port;
                    } else {
                        state = State::path_start;
                        --p;
                    }
                } else {
                    if (c == '[') inside_brackets = true;
                    if (c == ']') inside_brackets = false;
                    buffer += static_cast<char>(c);
                }
                break;
            case State::port:
                if (is_digit(c)) {
                    // Leading zeros dropped; six digits are past 65535 whatever follows.
                    if (buffer == "0") buffer.clear();
                    if (buffer.size() < 6) buffer += static_cast<char>(c);
                } else if (c == -1 || slash(c) || c == '?' || c == '#') {
                    if (!buffer.empty()) {
                        unsigned long v = std::stoul(buffer);
                        if (v > 65535) return fail("invalid port number");
                        if (default_port(url.scheme) == v) url.port.reset();
                        else url.port = static_cast<std::uint16_t>(v);
                        buffer.clear();
                    }
                    state = State::path_start;
                    --p;
                } else {
                    return fail("invalid port number");
                }
                break;
            case State::path_start:
                state = State::path;
                if (!slash(c)) --p;
                break;
            case State::path:
                if (c == -1 || slash(c) || c == '?' || c == '#') {
                    if (is_double_dot(buffer)) {
                        shorten();
                        if (!slash(c)) url.path.emplace_back();
                    } else if (is_single_dot(buffer)) {
                        if (!slash(c)) url.path.emplace_back();
                    } else {
                        url.path.push_back(std::move(buffer));
                    }
                    buffer.clear();
                    if (c == '?') {
                        url.query = "";
                        state = State::query;
                    } else if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    encode_into(buffer, static_cast<unsigned char>(c), Set::path);
                }
                break;
            case State::query:
                if (c == -1 || c == '#') {
                    for (unsigned char b : buffer) encode_into(*url.query, b, Set::special_query);
                    buffer.clear();
                    if (c == '#') {
                        url.fragment = "";
                        state = State::fragment;
                    }
                } else {
                    buffer += static_cast<char>(c);
                }
                break;
            case State::fragment:
                if (c != -1) encode_into(*url.fragment, static_cast<unsigned char>(c), Set::fragment);
                break;
        }
    }
    return url;
}

// application/x-www-form-urlencoded, as browsers write it.
std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

}  // namespace tolvany::http
