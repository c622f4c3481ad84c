// UTF-8 checks used for file contents, entry names and program output.
#include <gtest/gtest.h>

#include "core/utf8.hpp"

namespace tolvany::text {
namespace {

// U+FFFD in UTF-8, as a macro so that it joins with neighbouring literals. The breaks between
// literals also end the hex escapes, which would otherwise swallow following hex digits.
#define FFFD "\xEF\xBF\xBD"

TEST(Utf8, ValidityAndLossyDecoding) {
    struct Case {
        const char* name;
        // A `std::string` rather than a C string, so the case with a NUL can be given its length
        // of 3 and is not cut after `a`.
        std::string in;
        bool valid;
        // Equal to `in` when the input is valid. Otherwise the count of replacements matters: E2
        // 82 before a space is a good start cut short and gives one, but in E0 80 AF the 80 may
        // not follow E0, so each of the three bytes gives its own.
        std::string lossy;
    } cases[] = {
        {"empty", "", true, ""},
        {"ascii with nul", std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"two to four bytes", "\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80", true, "\xC3\xA9\xE7\x9B\xB4\xF0\x9F\x98\x80"},
        {"byte-order mark", "\xEF\xBB\xBFx", true, "\xEF\xBB\xBFx"},
        {"highest code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"lone continuation", "a\x80z", false, "a" FFFD "z"},
        {"bad lead bytes", "\xC0\xC1\xF5\xFF", false, FFFD FFFD FFFD FFFD},
        {"overlong three-byte", "\xE0\x80\xAF", false, FFFD FFFD FFFD},
        {"surrogate", "\xED\xA0\x80", false, FFFD FFFD FFFD},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, FFFD FFFD FFFD FFFD},
        // A valid prefix cut short counts as one replacement.
        {"truncated three-byte then ascii", "\xE2\x82 x", false, FFFD " x"},
        {"truncated four-byte at end", "ok\xF0\x9F\x98", false, "ok" FFFD},
        {"truncated then a whole character", "\xE7\x9B\xC3\xA9", false, FFFD "\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(valid_utf8(c.in), c.valid);
        EXPECT_EQ(utf8_lossy(c.in), c.lossy);
    }
}

}  // namespace
}  // namespace tolvany::text
