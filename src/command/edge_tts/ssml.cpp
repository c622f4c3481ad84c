// The SSML document: prosody values, text escaping and the attributes' safe characters.
#include <fmt/format.h>

#include "command/edge_tts/edge_tts_command.hpp"
#include "core/text.hpp"

namespace tolvany::edge_tts {
namespace {

// Unicode White_Space.
bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point starting at s[i] (s is valid UTF-8 from a JSON string); its length in len.
std::uint32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
    auto c = static_cast<unsigned char>(s[i]);
    len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : 4;
    if (i + len > s.size()) {
        len = 1;
        return 0xFFFD;
    }
    std::uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

std::string_view trim_unicode(std::string_view s) {
    std::size_t len = 0;
    while (!s.empty() && is_unicode_space(decode_at(s, 0, len))) s.remove_prefix(len);
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        if (!is_unicode_space(decode_at(s, start, len))) break;
        s.remove_suffix(s.size() - start);
    }
    return s;
}

}  // namespace

bool safe_in_attribute(std::string_view v) {
    for (unsigned char c : v)
        if (c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string normalize_prosody_value(std::string_view value) {
    std::string_view t = trim_unicode(value);
    if (t.empty()) return "+0%";
    static constexpr std::string_view kDefault = "default";
    if (text::iequals(t, kDefault)) return "+0%";
    if (t.front() == '+' || t.front() == '-') return std::string(t);
    return "+" + std::string(t);
}

std::string escape_ssml_text(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 16);
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

std::string ssml_document(const EdgeTtsOptions& o, std::string_view text) {
    return fmt::format(
        "<speak version='1.0' xmlns='http://www.w3.org/2001/10/synthesis' xml:lang='en-US'><voice name='{}'>"
        "<prosody pitch='+0Hz' rate='{}' volume='{}'>{}</prosody></voice></speak>",
        o.voice, o.rate, o.volume, escape_ssml_text(text));
}

}  // namespace tolvany::edge_tts
