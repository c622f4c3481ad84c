/*
 * Scans JSON text by index and records where each top-level value lies, without decoding the
 * values. The skip functions share one contract: they take a position and return the one just
 * after the item, or npos when it is malformed. RawObject::parse walks the outer object itself,
 * uses them for names and values, and stores offsets into the text it owns. Later look-ups go
 * through those offsets, while raw octets live in a separate list with its own look-up.
 */
#include "core/raw_json.hpp"

#include <cctype>

#include <nlohmann/json.hpp>

namespace tolvany {
namespace {

constexpr std::size_t npos = std::string_view::npos;
// Bounds the recursion of skip_value, and with it the stack used on deeply nested input. The value
// first passed in has depth 0, so one inside 512 containers is still read and one inside 513
// fails.
constexpr int kMaxDepth = 512;

std::size_t skip_ws(std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
    return i;
}

// s[i] == '"'; returns the index after the closing quote. *escaped is set when a backslash occurs.
std::size_t skip_string(std::string_view s, std::size_t i, bool* escaped) {
    ++i;
    while (i < s.size()) {
        // Unsigned, because a signed char would make bytes from 0x80 up negative, and the control
        // character test below would refuse them.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') return i + 1;
        if (c < 0x20) return npos;
        if (c == '\\') {
            if (escaped) *escaped = true;
            if (i + 1 >= s.size()) return npos;
            char e = s[i + 1];
            if (e == 'u') {
                // The escape takes six characters, the last at i + 5, so the loop below cannot
                // read past the end.
                if (i + 5 >= s.size()) return npos;
                for (int k = 2; k < 6; ++k)
                    if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return npos;
                i += 6;
                continue;
            }
            if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
                return npos;
            i += 2;
            continue;
        }
        ++i;
    }
    return npos;
}

std::size_t skip_number(std::string_view s, std::size_t i) {
    auto digit = [&](std::size_t k) { return k < s.size() && s[k] >= '0' && s[k] <= '9'; };
    if (i < s.size() && s[i] == '-') ++i;
    if (!digit(i)) return npos;
    // A leading zero ends the integer part. For "01" the index of the '1' comes back, and the
    // caller refuses it because no comma or closing bracket stands there.
    if (s[i] == '0') {
        ++i;
    } else {
        while (digit(i)) ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (!digit(i)) return npos;
        while (digit(i)) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!digit(i)) return npos;
        while (digit(i)) ++i;
    }
    return i;
}

std::size_t skip_value(std::string_view s, std::size_t i, int depth) {
    i = skip_ws(s, i);
    if (i >= s.size() || depth > kMaxDepth) return npos;
    switch (s[i]) {
        case '"':
            return skip_string(s, i, nullptr);
        case '{': {
            i = skip_ws(s, i + 1);
            if (i < s.size() && s[i] == '}') return i + 1;
            for (;;) {
                // Also reached after a comma, so {"a":1,} fails here: a name must follow.
                if (i >= s.size() || s[i] != '"') return npos;
                i = skip_string(s, i, nullptr);
                if (i == npos) return npos;
                i = skip_ws(s, i);
                if (i >= s.size() || s[i] != ':') return npos;
                i = skip_value(s, i + 1, depth + 1);
                if (i == npos) return npos;
                i = skip_ws(s, i);
                if (i < s.size() && s[i] == ',') {
                    i = skip_ws(s, i + 1);
                    continue;
                }
                if (i < s.size() && s[i] == '}') return i + 1;
                return npos;
            }
        }
        case '[': {
            i = skip_ws(s, i + 1);
            if (i < s.size() && s[i] == ']') return i + 1;
            for (;;) {
                // In "[1,]" this call meets the ']' and falls through to skip_number, which
                // returns npos.
                i = skip_value(s, i, depth + 1);
                if (i == npos) return npos;
                i = skip_ws(s, i);
                if (i < s.size() && s[i] == ',') {
                    ++i;
                    continue;
                }
                if (i < s.size() && s[i] == ']') return i + 1;
                return npos;
            }
        }
        case 't':
            // substr shortens at the end of the text, so a cut-off "tru" compares unequal rather
            // than reading beyond it.
            return s.substr(i, 4) == "true" ? i + 4 : npos;
        case 'f':
            return s.substr(i, 5) == "false" ? i + 5 : npos;
        case 'n':
            return s.substr(i, 4) == "null" ? i + 4 : npos;
        default:
            return skip_number(s, i);
    }
}

}  // namespace

std::size_t skip_json_value(std::string_view s, std::size_t i) { return skip_value(s, i, 0); }

// Unlike a default-constructed object, whose text is an empty string, this one's text() is valid
// JSON.
RawObject RawObject::empty() {
    RawObject o;
    o.text_ = "{}";
    return o;
}

std::optional<RawObject> RawObject::parse(std::string text, std::string* why) {
    RawObject o;
    o.text_ = std::move(text);
    // A view of the member string, not of the parameter, which has been moved from. It holds as
    // long as text_ is left unchanged during the scan.
    std::string_view s(o.text_);
    auto bad = [&](const char* msg) -> std::optional<RawObject> {
        if (why) *why = msg;
        return std::nullopt;
    };
    std::size_t i = skip_ws(s, 0);
    if (i >= s.size() || s[i] != '{') return bad("expected a JSON object");
    i = skip_ws(s, i + 1);
    if (i < s.size() && s[i] == '}') {
        ++i;
    } else {
        for (;;) {
            if (i >= s.size() || s[i] != '"') return bad("expected a member name");
            bool escaped = false;
            std::size_t kend = skip_string(s, i, &escaped);
            if (kend == npos) return bad("invalid member name");
            std::string key;
            if (escaped) {
                try {
                    key = nlohmann::json::parse(s.substr(i, kend - i)).get<std::string>();
                } catch (const std::exception&) {
                    return bad("invalid member name");
                }
            } else {
                // Cuts off both quotes: for "cmd" with its opening quote at 1, kend is 6 and the
                // length is 6 - 1 - 2 = 3.
                key.assign(s.substr(i + 1, kend - i - 2));
            }
            i = skip_ws(s, kend);
            if (i >= s.size() || s[i] != ':') return bad("expected ':'");
            std::size_t vstart = skip_ws(s, i + 1);
            std::size_t vend = skip_json_value(s, vstart);
            if (vend == npos) return bad("invalid value");
            // Offsets rather than views, because moving or copying the object can change the
            // address of its text. Repeated names are all kept, in text order.
            o.members_.push_back({std::move(key), vstart, vend - vstart});
            i = skip_ws(s, vend);
            if (i < s.size() && s[i] == ',') {
                i = skip_ws(s, i + 1);
                continue;
            }
            if (i < s.size() && s[i] == '}') {
                ++i;
                break;
            }
            return bad("expected ',' or '}'");
        }
    }
    // Only white space may follow the closing brace.
    if (skip_ws(s, i) != s.size()) return bad("trailing characters after the object");
    return o;
}

// The view points into text_, so it must not be used after this object is moved, assigned to or
// destroyed.
std::optional<std::string_view> RawObject::find(std::string_view key) const {
    for (const auto& m : members_)
        if (m.key == key) return value(m);
    return std::nullopt;
}

// Removes only the first entry with this name and returns a copy of its text. text_ itself stays
// whole, which keeps the offsets of the other members right, so text() still shows the removed
// member.
std::optional<std::string> RawObject::take(std::string_view key) {
    for (auto it = members_.begin(); it != members_.end(); ++it) {
        if (it->key == key) {
            std::string v(value(*it));
            members_.erase(it);
            return v;
        }
    }
    return std::nullopt;
}

// A second list under the same name replaces the first.
void RawObject::put_bytes(std::string key, std::vector<std::uint8_t> bytes) {
    for (auto& [k, v] : octets_)
        if (k == key) {
            v = std::move(bytes);
            return;
        }
    octets_.emplace_back(std::move(key), std::move(bytes));
}

// A later put_bytes can invalidate the pointer, since adding a list may move the others and
// replacing one changes its content.
const std::vector<std::uint8_t>* RawObject::find_bytes(std::string_view key) const {
    for (const auto& [k, v] : octets_)
        if (k == key) return &v;
    return nullptr;
}

}  // namespace tolvany
