#pragma once
// Turning command outcomes into reply text.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/call.hpp"
#include "core/result.hpp"

namespace tolvany {

// JSON text of a value; invalid UTF-8 in strings is replaced by U+FFFD, never thrown.
std::string json_text(const nlohmann::ordered_json& v);
std::string json_text(const nlohmann::json& v);
// A JSON string literal for `s` (quotes included), invalid UTF-8 replaced.
std::string json_string(std::string_view s);
// A byte list as a JSON array of decimal integers, written directly.
std::string bytes_to_json(std::span<const std::uint8_t> bytes);
void append_bytes_json(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes a JSON array of integers 0..255 straight from its text. On failure returns false and sets
// `reason` to an "invalid type: ..." / "invalid value: ..." text for the first bad element.
bool bytes_from_json(std::string_view text, std::vector<std::uint8_t>& out, std::string& reason);

// The JSON text of an ok reply's value: a byte-list reply written as an array of numbers.
std::string json_payload(const Reply& r);
// Turns a byte-list reply into a JSON one in place (for sinks that speak only JSON).
void to_json_payload(Reply& r);

inline Reply to_reply(const Status& s) { return s.ok() ? Reply::null() : Reply::error(s.error()); }
inline Reply to_reply(Result<std::string> r) {
    return r.ok() ? Reply::value(json_string(r.value())) : Reply::error(std::move(r).take_error());
}
inline Reply to_reply(const Result<bool>& r) {
    return r.ok() ? Reply::value(r.value() ? "true" : "false") : Reply::error(r.error());
}
inline Reply to_reply(Result<std::vector<std::uint8_t>> r) {
    return r.ok() ? Reply::octets(std::move(r).value()) : Reply::error(std::move(r).take_error());
}
inline Reply to_reply(const Result<std::vector<std::string>>& r) {
    if (!r.ok()) return Reply::error(r.error());
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& s : r.value()) a.push_back(s);
    return Reply::value(json_text(a));
}
inline Reply to_reply(const Result<nlohmann::ordered_json>& r) {
    return r.ok() ? Reply::value(json_text(r.value())) : Reply::error(r.error());
}

}  // namespace tolvany
