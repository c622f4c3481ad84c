#pragma once
// UTF-8 checks for file contents, folder entry names and program output.
#include <string>
#include <string_view>

namespace tolvany::text {

// The failure text for bytes that are not UTF-8 where text is expected.
inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tolvany::text
