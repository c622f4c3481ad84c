/*
 * Turns bytes into Base64 text and back. The encoder writes four characters for each three bytes
 * through a table of character pairs, then finishes one or two leftover bytes with '=' padding.
 * The decoder goes over the text twice: the first pass checks symbols and the place of the
 * padding, and the second, which relies on that check when it reads the symbol table, rebuilds up
 * to three bytes from each group of four.
 */
#include "core/base64.hpp"

#include <array>
#include <cstring>

#include <fmt/format.h>

namespace tolvany::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries stay -1 for bytes outside the alphabet, '=' among them. The loop stops at 64, so the
// literal's closing NUL gets no value.
constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

}  // namespace

// Two output characters for each 12-bit value: half the look-ups of one character at a time.
struct Pairs {
    std::array<std::array<char, 2>, 4096> pair{};
    Pairs() {
        // The high six bits choose the first character, the low six the second: 77 gives indexes 1
        // and 13, "BN".
        for (unsigned v = 0; v < 4096; ++v) pair[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    }
};

void encode_to(std::string& out, std::string_view bytes) {
    static const Pairs kPairs;
    const std::size_t start = out.size();
    // Rounds up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 characters. The resize may move
    // the buffer, so `bytes` must not view `out`.
    out.resize(start + (bytes.size() + 2) / 3 * 4);  // written in place, not character by character
    char* o = out.data() + start;
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (unsigned{b[i]} << 16) | (unsigned{b[i + 1]} << 8) | b[i + 2];
        std::memcpy(o, kPairs.pair[v >> 12].data(), 2);
        std::memcpy(o + 2, kPairs.pair[v & 4095].data(), 2);
        o += 4;
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // Absent bytes count as zero bits: the single byte 77 gives indexes 19 and 16, so "TQ==".
        unsigned v = unsigned{b[i]} << 16;
        if (rest == 2) v |= unsigned{b[i + 1]} << 8;
        *o++ = kAlphabet[(v >> 18) & 63];
        *o++ = kAlphabet[(v >> 12) & 63];
        *o++ = rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        *o++ = '=';
    }
}

std::string encode(std::string_view bytes) {
    std::string out;
    encode_to(out, bytes);
    return out;
}

Result<std::string> decode(std::string_view text) {
    // Symbols first, so that a stray character is named wherever it stands.
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            ++pad;
            continue;
        }
        // After a '=', an alphabet symbol is a padding error, while a byte outside the alphabet is
        // still reported with its offset.
        if (kTable[c] < 0 || pad > 0) {
            if (pad > 0 && kTable[c] >= 0) return fail("Invalid padding");
            return fail(fmt::format("Invalid symbol {}, offset {}.", c, i));
        }
    }
    if (text.size() % 4 != 0 || pad > 2) return fail("Invalid padding");
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        int q[4];
        int n = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            q[k] = c == '=' ? 0 : kTable[c];
            if (c != '=') ++n;
        }
        if (n < 4 && i + 4 != text.size()) return fail("Invalid padding");
        if (n < 2) return fail("Invalid padding");
        // Two symbols carry one byte and three carry two, so the spare bits sit below. In "TR=="
        // the R (17) leaves 0x1000 in the low 16 bits and is refused at offset 1.
        unsigned v = (q[0] << 18) | (q[1] << 12) | (q[2] << 6) | q[3];
        // Bits below the last full byte must be zero (canonical encoding).
        if ((n == 2 && (v & 0xFFFF)) || (n == 3 && (v & 0xFF))) {
            std::size_t last = i + n - 1;
            return fail(fmt::format("Invalid last symbol {}, offset {}.", static_cast<unsigned char>(text[last]), last));
        }
        out += static_cast<char>((v >> 16) & 0xFF);
        if (n >= 3) out += static_cast<char>((v >> 8) & 0xFF);
        if (n == 4) out += static_cast<char>(v & 0xFF);
    }
    return out;
}

}  // namespace tolvany::base64
