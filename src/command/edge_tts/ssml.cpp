// The SSML document: prosody values, text escaping and the attributes' safe characters.
#include <fmt/format.h>

#include "command/edge_tts/edge_tts_command.hpp"
#include "core/text.hpp"

namespace tolvany::edge_tts {

bool safe_in_attribute(std::string_view v) {
    for (unsigned char c : v)
        if (c == '\'' || c == '"' || c == '<' || c == '>' || c == '&' || c < 0x20 || c == 0x7F) return false;
    return true;
}

std::string normalize_prosody_value(std::string_view value) {
    std::string_view t = text::trim_space(value);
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
