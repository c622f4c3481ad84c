#pragma once
// A JSON object whose top-level members are kept as raw text spans, so that a
// member is only parsed when a command asks for it, and large byte lists can
// be decoded straight from the text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvany {

class RawObject {
public:
    struct Member {
        std::string key;          // unescaped
        std::size_t offset = 0;   // raw JSON text of the value: text().substr(offset, length)
        std::size_t length = 0;
    };

    RawObject() = default;

    // Parses a JSON object text. Returns nullopt (and sets *why) when the text is not one valid JSON object.
    static std::optional<RawObject> parse(std::string text, std::string* why = nullptr);
    static RawObject empty();

    // Raw value text of the first member named `key` (exact, case-sensitive); nullopt when absent.
    std::optional<std::string_view> find(std::string_view key) const;
    const std::vector<Member>& members() const { return members_; }
    std::string_view value(const Member& m) const { return std::string_view(text_).substr(m.offset, m.length); }
    // Removes a member (used by the host for cmd / callback / error).
    std::optional<std::string> take(std::string_view key);
    const std::string& text() const { return text_; }

    // Byte-list members that arrived as raw octets beside the JSON text (the page bridge sends them
    // so). Such a member's JSON text is a placeholder: an empty array.
    void put_bytes(std::string key, std::vector<std::uint8_t> bytes);
    const std::vector<std::uint8_t>* find_bytes(std::string_view key) const;

private:
    std::string text_;
    std::vector<Member> members_;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> octets_;
};

// Skips one JSON value starting at s[i] (after whitespace); returns the index after it, or npos when invalid.
std::size_t skip_json_value(std::string_view s, std::size_t i);

}  // namespace tolvany
