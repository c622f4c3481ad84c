// Body text decoding for the relay.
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
#include "core/text.hpp"
#include "core/utf8.hpp"

namespace tolvany::http {
namespace {

using text::trim_ows;

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// The "charset" parameter of a media type, unquoted; empty when absent.
std::string charset_of(std::string_view content_type) {
    // Each pass cuts through the next semicolon, so the media type itself is never taken for a
    // parameter. After the last parameter `semi` is npos: substr then takes the rest and the loop
    // ends. `text/html; Charset="GBK"` gives `gbk`.
    auto semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        content_type.remove_prefix(semi + 1);
        semi = content_type.find(';');
        auto param = trim_ows(content_type.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (lower(trim_ows(param.substr(0, eq))) != "charset") continue;
        auto v = trim_ows(param.substr(eq + 1));
        // The size test keeps a value of one lone quote from matching as both ends, which would
        // make size() - 2 wrap around.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return lower(v);
    }
    return {};
}

// Web labels that ICU names differently (the web reads Latin-1 as windows-1252, "utf-16" as LE).
std::string icu_name(const std::string& label) {
    // Labels are compared in lower case, as charset_of returns them. One not listed goes on
    // unchanged for ucnv_open to judge.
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

void to_u_replacement(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
                      UConverterCallbackReason why, UErrorCode* err) {
    // ICU also calls this on reset, close and clone, whose reasons come after UCNV_IRREGULAR;
    // nothing may be written then. For bad input `err` arrives holding the failure, and the write
    // below would do nothing unless it were cleared first.
    if (why > UCNV_IRREGULAR) return;
    *err = U_ZERO_ERROR;
    static const UChar kReplacement = 0xFFFD;
    ucnv_cbToUWriteUChars(args, &kReplacement, 1, 0, err);
}

}  // namespace

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
    std::string name;
    // A byte-order mark outranks the declared charset and is cut off, so it does not show up as a
    // character in the text.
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
    // UTF-8 skips the converter: valid bytes are copied as they are, and the lossy path runs only
    // when the check fails.
    if (lower(name) == "utf-8") return text::valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);

    UErrorCode err = U_ZERO_ERROR;
    // The unique_ptr closes the converter on every return below. A charset ICU does not know is no
    // error for the caller; the body is then read as UTF-8.
    std::unique_ptr<UConverter, decltype(&ucnv_close)> conv(ucnv_open(name.c_str(), &err), &ucnv_close);
    if (U_FAILURE(err) || !conv) return text::valid_utf8(bytes) ? std::string(bytes) : text::utf8_lossy(bytes);
    // Invalid input becomes U+FFFD, never the code page's own substitution character.
    ucnv_setToUCallBack(conv.get(), &to_u_replacement, nullptr, nullptr, nullptr, &err);
    err = U_ZERO_ERROR;
    // The text passes through UTF-16 here, and toUTF8String turns it into the UTF-8 that is
    // returned.
    icu::UnicodeString u(bytes.data(), static_cast<int32_t>(bytes.size()), conv.get(), err);
    if (U_FAILURE(err)) return text::utf8_lossy(bytes);
    std::string out;
    u.toUTF8String(out);
    return out;
}

}  // namespace tolvany::http
