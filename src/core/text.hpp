#pragma once
// Small text helpers: ASCII letter case, trimming and the HTTP token grammar. Locale-free: bytes
// outside ASCII are left as they are (trim_space alone reads UTF-8).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvany::text {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }
constexpr char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }
std::string ascii_lower(std::string_view s);
std::string ascii_upper(std::string_view s);
// Equal but for ASCII letter case.
bool iequals(std::string_view a, std::string_view b) noexcept;

// Without leading and trailing spaces and tabs (HTTP's optional white space).
std::string_view trim_ows(std::string_view s) noexcept;
// Without leading and trailing spaces, tabs, CRs and LFs (JSON's white space).
std::string_view trim_blank(std::string_view s) noexcept;
// Without leading and trailing white space in the Unicode sense (the White_Space property: the ASCII
// blanks and line breaks, NEL, no-break space, the typographic spaces, U+3000, ...) of UTF-8 text.
std::string_view trim_space(std::string_view s) noexcept;

// RFC 9110 tchar and token (a method, a header name, a media type's parts).
bool is_tchar(unsigned char c) noexcept;
bool is_token(std::string_view s) noexcept;
// A header value as a request may carry it: any byte but the controls (tab allowed) and DEL.
bool is_header_value(std::string_view s) noexcept;

// A length as a header spells it: one or more ASCII digits, nothing else (no sign, no blank), and
// no larger than 2^64 - 1; nullopt otherwise.
std::optional<std::uint64_t> decimal_u64(std::string_view s) noexcept;

}  // namespace tolvany::text
