// Base64 and body text decoding for the relay.
#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/unistr.h>

#include "command/http/http_command.hpp"

namespace tolvany::http {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
}
constexpr auto kTable = make_table();

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The "charset" parameter of a media type, unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
    auto semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        content_type.remove_prefix(semi + 1);
        semi = content_type.find(';');
        auto param = trim(content_type.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower(trim(param.substr(0, eq))) != "charset") continue;
        auto v = trim(param.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return lower(v);
    }
    return {};
}

// Web labels that ICU names differently (the web reads Latin-1 as windows-1252, "utf-16" as LE).
std::string icu_name(const std::string& label) {
    if (label == "utf8" || label == "unicode-1-1-utf-8") return "UTF-8";
    if (label == "iso-8859-1" || label == "latin1" || label == "l1" || label == "ascii" ||
        label == "us-ascii" || label == "iso8859-1" || label == "cp1252")
        return "windows-1252";
    if (label == "gb2312" || label == "gbk" || label == "x-gbk" || label == "chinese" || label == "csgb2312")
        return "GBK";
    if (label == "utf-16" || label == "utf-16le") return "UTF-16LE";
    if (label == "utf-16be") return "UTF-16BE";
    return label;
}

// Replaces invalid UTF-8 sequences by U+FFFD (one per maximal invalid subpart).
std::string repair_utf8(std::string_view s) {
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
    std::string out;
    u.toUTF8String(out);
    return out;
}

void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason why, UErrorCode* err) {
    if (why > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    static const UChar kReplacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        unsigned v = b(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

Result<std::string> base64_decode(std::string_view text) {
    // Symbols first, so that a stray character is named wherever it stands.
    std::size_t pad = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '=') {
            ++pad;
            continue;
        }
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

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    auto cont = [&](std::size_t k) { return k < s.size() && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80; };
    while (i < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
        } else if (c >= 0xC2 && c <= 0xDF) {
            if (!cont(i + 1)) return false;
            i += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (!cont(i + 1) || !cont(i + 2)) return false;
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F)) return false;
            i += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return false;
            unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
            if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 > 0x8F)) return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    std::string name;
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        name = "UTF-8";
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFF\xFE") {
        bytes.remove_prefix(2);
        name = "UTF-16LE";
    } else if (bytes.size() >= 2 && bytes.substr(0, 2) == "\xFE\xFF") {
        bytes.remove_prefix(2);
        name = "UTF-16BE";
    } else {
        auto label = charset_of(content_type);
        name = label.empty() ? "UTF-8" : icu_name(label);
    }
    if (lower(name) == "utf-8") return is_valid_utf8(bytes) ? std::string(bytes) : repair_utf8(bytes);

    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &err), &ucnv_close);
    if (U_FAILURE(err) || !conv) return is_valid_utf8(bytes) ? std::string(bytes) : repair_utf8(bytes);
    // Invalid input becomes U+FFFD, never the code page's own substitution character.
    ucnv_setToUCallBack(conv.get(), &to_u_replacement, nullptr, nullptr, nullptr, &err);
    err = U_ZERO_ERROR;
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), err);
    if (U_FAILURE(err)) return repair_utf8(bytes);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tolvany::http
