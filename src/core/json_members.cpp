/*
 * Finds a repeated member name by listening to parser events, without building a tree. A stack of
 * frames mirrors the open objects and arrays, and a path of steps runs beside it, so that the
 * caller's predicate can decide at each object's start whether its names are recorded. The search
 * keeps the first repeat it meets, and parsing goes on after it.
 */
#include "core/json_members.hpp"

#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvany {
namespace {

class DuplicateFinder final : public nlohmann::json_sax<nlohmann::json> {
public:
    DuplicateFinder(const std::function<bool(std::span<const JsonStep>)>& checked,
                    const std::function<bool(std::string_view)>& counted)
        : checked_(checked), counted_(counted) {}

    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        auto& f = frames_.back();
        // Kept even in unchecked objects, since push_step needs it for the path to a nested value.
        f.key = k;
        // The name is inserted only when it counts, and a failed insert means it was there
        // already. Testing `found` last keeps the first repeat.
        if (f.checked && (!counted_ || counted_(k)) && !f.keys.insert(k).second && !found) found = k;
        return true;
    }
    // Stops the parse; a repeat found before the error stays in `found`.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool object;
        bool checked;
        std::size_t index = 0;  // array elements seen
        std::string key;        // last member name
        std::set<std::string> keys;
    };

    // The step from the innermost open value to a value starting now.
    void push_step() {
        if (frames_.empty()) return;
        const auto& f = frames_.back();
        // In {"a":[0,{"x":1}]} the inner object's path is the name "a", then index 1.
        path_.push_back(f.object ? JsonStep{false, f.key, 0} : JsonStep{true, {}, f.index});
    }
    void advance() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    bool value() {
        advance();
        return true;
    }
    bool open(bool object) {
        // The step must be taken before advance(), which moves the parent's index on to the next
        // element, and before the new frame hides the parent.
        push_step();
        bool checked = object && checked_(path_);
        advance();
        frames_.push_back(Frame{object, checked, 0, {}, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        // The top value has a frame but no step, so the path is already empty when that frame
        // closes.
        if (!path_.empty()) path_.pop_back();
        return true;
    }

    // Held by reference, so both functions must outlive the finder; find_duplicate_member keeps it
    // within one call.
    const std::function<bool(std::span<const JsonStep>)>& checked_;
    const std::function<bool(std::string_view)>& counted_;
    std::vector<Frame> frames_;
    std::vector<JsonStep> path_;
};

}  // namespace

std::optional<std::string> find_duplicate_member(std::string_view raw,
                                                 const std::function<bool(std::span<const JsonStep>)>& checked,
                                                 const std::function<bool(std::string_view)>& counted) {
    DuplicateFinder finder(checked, counted);
    // The last argument turns strict mode off, so text after the first complete value is no error.
    nlohmann::json::sax_parse(raw, &finder, nlohmann::json::input_format_t::json, false);
    return finder.found;
}

}  // namespace tolvany
