#include "core/utf8.hpp"

#include <cstdint>

namespace tolvany::text {
namespace {

// Length of the well-formed prefix of the sequence starting at s[i] (0 when s[i] cannot start one),
// and whether that prefix is a whole character.
struct Step {
    std::size_t len;
    bool whole;
};

Step step(std::string_view s, std::size_t i) noexcept {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) return {1, true};
    std::size_t need;
    // Only the second byte's range ever narrows: E0 and F0 raise the floor against overlong forms,
    // ED lowers the ceiling against surrogates, F4 against code points past U+10FFFF.
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {0, false};
    }
    std::size_t k = 1;
    for (; k < need; ++k) {
        if (i + k >= s.size()) return {k, false};
        const auto b = static_cast<std::uint8_t>(s[i + k]);
        const std::uint8_t l = (k == 1) ? lo : 0x80;
        const std::uint8_t h = (k == 1) ? hi : 0xBF;
        // The offending byte is not counted, so it is read afresh: E2 82 41 gives length 2, then
        // "A" survives.
        if (b < l || b > h) return {k, false};
    }
    return {need, true};
}

}  // namespace

bool valid_utf8(std::string_view s) noexcept {
    std::size_t i = 0;
    while (i < s.size()) {
        // Fast path over ASCII runs.
        if (static_cast<std::uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        Step st = step(s, i);
        if (!st.whole) return false;
        i += st.len;
    }
    return true;
}

char32_t utf8_decode_at(std::string_view s, std::size_t i, std::size_t& len) noexcept {
    Step st = step(s, i);
    if (!st.whole) {
        len = st.len == 0 ? 1 : st.len;
        return 0xFFFD;
    }
    len = st.len;
    auto b0 = static_cast<std::uint8_t>(s[i]);
    char32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<std::uint8_t>(s[i + k]) & 0x3F);
    return cp;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        Step st = step(s, i);
        if (st.whole) {
            out.append(s.data() + i, st.len);
            i += st.len;
        } else {
            out.append("\xEF\xBF\xBD");
            // A length of 0 must still advance by one byte, or the loop would never end.
            i += st.len == 0 ? 1 : st.len;
        }
    }
    return out;
}

}  // namespace tolvany::text
