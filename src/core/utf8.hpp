#pragma once
// UTF-8 checks for file contents, folder entry names and program output.
#include <string>
#include <string_view>

namespace tolvany::text {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s) noexcept;

// `s` with each maximal ill-formed subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace tolvany::text
