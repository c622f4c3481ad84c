// Hosts of the special schemes as the URL standard reads them: IPv4 in its four spellings, IPv6,
// and domains through UTS #46 (ICU), as the standard's host parser does.
#include "net/url_host.hpp"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvany::net {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(int c) { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2])) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// One part of an IPv4 host: decimal, octal after a leading "0", hexadecimal after "0x" (which may
// stand alone for 0). Values past 32 bits are held at 2^32.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
    if (part.empty()) return std::nullopt;
    unsigned radix = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    std::uint64_t v = 0;
    for (unsigned char c : part) {
        unsigned d = is_digit(c) ? c - '0' : (radix == 16 && is_hex(c)) ? static_cast<unsigned>(hex_value(c)) : 99;
        if (d >= radix) return std::nullopt;
        v = v * radix + d;
        if (v > 0xFFFFFFFFull) v = 0x100000000ull;
    }
    return v;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

bool ends_in_a_number(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view host) {
    auto parts = dot_parts(host);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail("invalid IPv4 address");
    std::vector<std::uint64_t> n;
    for (auto p : parts) {
        auto v = ipv4_number(p);
        if (!v) return fail("invalid IPv4 address");
        n.push_back(*v);
    }
    for (std::size_t i = 0; i + 1 < n.size(); ++i)
        if (n[i] > 255) return fail("invalid IPv4 address");
    if (n.back() >= (1ull << (8 * (5 - n.size())))) return fail("invalid IPv4 address");
    std::uint64_t a = n.back();
    for (std::size_t i = 0; i + 1 < n.size(); ++i) a += n[i] << (8 * (3 - i));
    return fmt::format("{}.{}.{}.{}", (a >> 24) & 255, (a >> 16) & 255, (a >> 8) & 255, a & 255);
}

}  // namespace

Result<std::string> parse_ipv6(std::string_view in) {
    const auto bad = [] { return fail("invalid IPv6 address"); };
    std::array<unsigned, 8> a{};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    auto at = [&](std::size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : -1; };
    if (at(p) == ':') {
        if (at(p + 1) != ':') return bad();
        p += 2;
        compress = ++piece;
    }
    while (at(p) != -1) {
        if (piece == 8) return bad();
        if (at(p) == ':') {
            if (compress != -1) return bad();
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        if (at(p) == '.') {
            if (length == 0) return bad();
            p -= static_cast<std::size_t>(length);
            if (piece > 6) return bad();
            int numbers = 0;
            while (at(p) != -1) {
                int v4 = -1;
                if (numbers > 0) {
                    if (at(p) == '.' && numbers < 4) ++p;
                    else return bad();
                }
                if (!is_digit(at(p))) return bad();
                while (is_digit(at(p))) {
                    int d = at(p) - '0';
                    if (v4 == -1) v4 = d;
                    else if (v4 == 0) return bad();
                    else v4 = v4 * 10 + d;
                    if (v4 > 255) return bad();
                    ++p;
                }
                a[piece] = a[piece] * 0x100 + static_cast<unsigned>(v4);
                ++numbers;
                if (numbers == 2 || numbers == 4) ++piece;
            }
            if (numbers != 4) return bad();
            break;
        } else if (at(p) == ':') {
            ++p;
            if (at(p) == -1) return bad();
        } else if (at(p) != -1) {
            return bad();
        }
        a[piece++] = value;
    }
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(a[piece], a[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return bad();
    }
    // The first longest run of two or more zero pieces is written "::".
    int best = -1, best_len = 1;
    for (int i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        int j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best = i;
            best_len = j - i;
        }
        i = j;
    }
    std::string out = "[";
    for (int i = 0; i < 8; ++i) {
        if (i == best) {
            out += i == 0 ? "::" : ":";
            i += best_len - 1;
            continue;
        }
        out += fmt::format("{:x}", a[i]);
        if (i != 7) out += ':';
    }
    return out + "]";
}

namespace {

bool forbidden_in_domain(unsigned char c) {
    switch (c) {
        case ' ': case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[':
        case '\\': case ']': case '^': case '|': case 0x7F:
            return true;
        default:
            return c < 0x20;
    }
}

// The domain in ASCII: UTS #46 processing as the standard asks for it (non-transitional, joiners
// and bidi rules checked, hyphens and DNS lengths not).
Result<std::string> domain_to_ascii(const std::string& domain) {
    bool plain = std::none_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    if (plain) {
        std::string lower = text::ascii_lower(domain);
        auto labels = dot_parts(lower);
        if (std::none_of(labels.begin(), labels.end(), [](std::string_view l) { return l.starts_with("xn--"); }))
            return lower;
    }
    UErrorCode err = U_ZERO_ERROR;
    static const std::unique_ptr<UIDNA, void (*)(UIDNA*)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &err),
        uidna_close);
    if (!idna) return fail("invalid international domain name");
    std::string out(domain.size() * 4 + 64, '\0');
    for (int round = 0; round < 2; ++round) {
        err = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && round == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (U_FAILURE(err) || (info.errors & ~kIgnored) != 0) return fail("invalid international domain name");
        out.resize(static_cast<std::size_t>(n));
        if (out.empty()) return fail("empty host");
        return out;
    }
    return fail("invalid international domain name");
}

}  // namespace

Result<std::string> parse_host(std::string_view input) {
    if (input.starts_with("[")) {
        if (!input.ends_with("]")) return fail("invalid IPv6 address");
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    auto ascii = domain_to_ascii(percent_decode(input));
    if (!ascii.ok()) return ascii;
    for (unsigned char c : ascii.value())
        if (forbidden_in_domain(c)) return fail("invalid domain character");
    if (ends_in_a_number(ascii.value())) return parse_ipv4(ascii.value());
    return ascii;
}

}  // namespace tolvany::net
