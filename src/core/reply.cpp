/*
 * Writes reply values as JSON text and reads byte lists back from it. Both directions have a quick
 * path for bytes: writing copies ready-made "number and comma" pieces into a buffer sized for the
 * worst case, and reading handles plain decimal integers by hand. Elements of another form go to
 * the JSON library, which is slower but can give a reason for refusing them.
 */
#include "core/reply.hpp"

#include <array>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "core/args.hpp"

namespace tolvany {

// The `replace` handler puts U+FFFD in place of invalid UTF-8, where the default one would throw.
std::string json_text(const nlohmann::ordered_json& v) {
    return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string json_text(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string json_string(std::string_view s) { return json_text(nlohmann::json(std::string(s))); }

namespace {

struct ByteTexts {
    // "0," .. "255," packed: up to 4 characters each, with its length.
    std::array<std::array<char, 4>, 256> text{};
    std::array<std::uint8_t, 256> len{};
    ByteTexts() {
        for (int b = 0; b < 256; ++b) {
            // Three digits at most, plus the comma. to_chars adds no terminator, so the length
            // comes from r.ptr.
            char buf[4];
            auto r = std::to_chars(buf, buf + 3, b);
            std::size_t n = static_cast<std::size_t>(r.ptr - buf);
            buf[n] = ',';
            std::memcpy(text[b].data(), buf, n + 1);
            len[b] = static_cast<std::uint8_t>(n + 1);
        }
    }
};

// Filled during static initialization, so append_bytes_json must not be called from the
// initializer of a global in another source file.
const ByteTexts kByteTexts;

}  // namespace

void append_bytes_json(std::string& out, std::span<const std::uint8_t> bytes) {
    std::size_t start = out.size();
    // Worst case: four characters per byte and two brackets. For {7, 255} that is 10; "[7,255]"
    // uses 7, and the last resize drops the rest. The bound also leaves room for the fixed
    // four-byte copies below.
    out.resize(start + bytes.size() * 4 + 2);
    char* p = out.data() + start;
    *p++ = '[';
    for (std::uint8_t b : bytes) {
        // Always copy 4 bytes; only len[b] of them count.
        std::memcpy(p, kByteTexts.text[b].data(), 4);
        p += kByteTexts.len[b];
    }
    if (!bytes.empty()) --p;  // drop the last comma
    *p++ = ']';
    out.resize(static_cast<std::size_t>(p - out.data()));
}

std::string json_payload(const Reply& r) {
    if (r.ok && r.bytes) return bytes_to_json(*r.bytes);
    return r.payload;
}

// Afterwards `bytes` is null in either case. An error reply keeps its text and only loses the
// list.
void to_json_payload(Reply& r) {
    if (!r.bytes) return;
    if (r.ok) r.payload = bytes_to_json(*r.bytes);
    r.bytes.reset();
}

std::string bytes_to_json(std::span<const std::uint8_t> bytes) {
    std::string s;
    append_bytes_json(s, bytes);
    return s;
}

namespace {

inline bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// An element that is not a plain decimal integer, starting at text[i]: parsed as JSON. Returns the
// index after it with `byte` set when it still is an integer 0..255 (such as "-0"); else npos with
// `why` set.
std::size_t other_element(std::string_view text, std::size_t i, std::uint8_t& byte, std::string& why) {
    std::size_t end = skip_json_value(text, i);
    if (end == std::string_view::npos) {
        why = "invalid JSON in the list";
        return end;
    }
    // With exceptions turned off, a failed parse gives a discarded value. This catches text that
    // skip_json_value let through but the library refuses.
    auto v = nlohmann::json::parse(text.substr(i, end - i), nullptr, false);
    if (v.is_discarded()) {
        why = "invalid JSON in the list";
        return std::string_view::npos;
    }
    std::uint64_t out = 0;
    if (auto r = reason::uint_mismatch(v, 255, "u8", out, text.substr(i, end - i))) {
        why = std::move(*r);
        return std::string_view::npos;
    }
    byte = static_cast<std::uint8_t>(out);
    return end;
}

}  // namespace

// On failure `why` holds the reason. `out` is untouched if the text does not start a list, but may
// hold the elements read so far if a later one is refused.
bool bytes_from_json(std::string_view text, std::vector<std::uint8_t>& out, std::string& why) {
    const char* s = text.data();
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n && is_ws(s[i])) ++i;
    if (i >= n || s[i] != '[') {
        auto v = nlohmann::json::parse(text, nullptr, false);
        why = v.is_discarded() ? std::string("invalid JSON") : reason::invalid_type(reason::describe(v), "a sequence");
        return false;
    }
    ++i;
    out.clear();
    // Upper bound: at least two characters per element ("0,").
    out.reserve((n - i) / 2 + 1);
    while (i < n && is_ws(s[i])) ++i;
    if (i < n && s[i] == ']') return true;
    for (;;) {
        while (i < n && is_ws(s[i])) ++i;
        std::size_t start = i;
        unsigned v = 0;
        std::size_t digits = 0;
        // Four digits are enough to see that a number is too large, and stopping there keeps v
        // from overflowing on long ones.
        while (i < n && s[i] >= '0' && s[i] <= '9' && digits < 4) {
            v = v * 10 + static_cast<unsigned>(s[i] - '0');
            ++i;
            ++digits;
        }
        // Leading zeros, values above 255 and numbers that go on, such as 1.5 or 1e2, are not
        // plain.
        bool plain = digits > 0 && !(digits > 1 && s[start] == '0') && v <= 255 &&
                     (i >= n || s[i] == ',' || s[i] == ']' || is_ws(s[i]));
        if (plain) {
            out.push_back(static_cast<std::uint8_t>(v));
        } else {
            std::uint8_t byte = 0;
            // Reads again from `start`, as the digits consumed above may be only the front of the
            // element. For "[1,]" it meets the ']' and fails.
            i = other_element(text, start, byte, why);
            if (i == std::string_view::npos) return false;
            out.push_back(byte);
        }
        while (i < n && is_ws(s[i])) ++i;
        if (i < n && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < n && s[i] == ']') {
            ++i;
            while (i < n && is_ws(s[i])) ++i;
            if (i != n) {
                why = "trailing characters after the list";
                return false;
            }
            return true;
        }
        why = "invalid JSON in the list";
        return false;
    }
}

}  // namespace tolvany
