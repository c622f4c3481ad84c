#pragma once
// UTF-8 checks for file contents, folder entry names and program output.
#include <string>
#include <string_view>

namespace tolvany::text {

// The failure text for bytes that are not UTF-8 where text is expected.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// The character starting at s[i] (i < s.size()) and its length in `len`; for an ill-formed
// subsequence, U+FFFD and the length of its maximal ill-formed part (at least 1).
char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept;

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tolvany::text
