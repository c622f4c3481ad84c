// Repeated members found in the text, only in the objects the caller selects.
#include <gtest/gtest.h>

#include "core/json_members.hpp"

namespace {

using tolvany::JsonStep;

// Each case pairs one text with a selector and the name expected back. In `b, a, b, a` both names
// repeat and the answer is `b`, the first whose second occurrence is met.
TEST(DuplicateMember, OnlySelectedObjectsAreLookedAt) {
    // The root object has an empty path; an object inside a root array already has one step, so it
    // is not selected.
    auto top = [](std::span<const JsonStep> p) { return p.empty(); };
    // Takes an object exactly two steps down: member `items`, then an index. An object in a nested
    // array has three steps and is passed over, repeated `k` and all.
    auto items = [](std::span<const JsonStep> p) {
        return p.size() == 2 && !p[0].is_index && p[0].key == "items" && p[1].is_index;
    };
    struct Case {
        const char* raw;
        bool top_only;
        std::optional<std::string> found;
    } cases[] = {
        {R"({"a":1,"b":2,"a":3})", true, "a"},
        {R"({"a":{"x":1,"x":2},"b":1})", true, std::nullopt},
        {R"({"b":1,"a":2,"b":3,"a":4})", true, "b"},
        {R"([{"a":1,"a":2}])", true, std::nullopt},
        {R"({"a":1,"a")", true, "a"},
        {R"({"items":[{"k":1},{"k":1,"k":2}],"items":[]})", false, "k"},
        {R"({"items":[[{"k":1,"k":2}]],"other":[{"k":1,"k":2}]})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        if (c.top_only) EXPECT_EQ(tolvany::find_duplicate_member(c.raw, top), c.found);
        else EXPECT_EQ(tolvany::find_duplicate_member(c.raw, items), c.found);
    }
}

}  // namespace
