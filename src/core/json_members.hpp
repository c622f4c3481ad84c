#pragma once
// A member given twice in one JSON object. nlohmann::json keeps only one of them, so a decoder
// that must refuse repeats looks at the text itself, before parsing it into a tree.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvany {

// A step from the top of a JSON text down to a value: a member name, or an array index.
struct JsonStep {
    bool is_index = false;
    std::string key;
    std::size_t index = 0;
};

// The first member name (in text order) given twice in one object that `checked(path)` selects,
// `path` leading from the top value to that object (empty for the top value). nullopt when there
// is none; text after a syntax error is not looked at. When `counted` is given, only the names it
// accepts count (a record that ignores unknown members ignores their repeats too).
std::optional<std::string> find_duplicate_member(
    std::string_view raw, const std::function<bool(std::span<const JsonStep> path)>& checked,
    const std::function<bool(std::string_view name)>& counted = {});

}  // namespace tolvany
