#pragma once
// Base64 with the standard alphabet and "=" padding.
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tolvany::base64 {

std::string encode(std::string_view bytes);
// Appends the encoding of `bytes` to `out`.
void encode_to(std::string& out, std::string_view bytes);

// Strict: only the standard alphabet, padding required, no white space, and the bits below the last
// full byte zero (the canonical encoding). The reason on failure: "Invalid symbol <byte>, offset <i>.",
// "Invalid padding" or "Invalid last symbol <byte>, offset <i>.".
Result<std::string> decode(std::string_view text);

}  // namespace tolvany::base64
