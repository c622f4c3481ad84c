#pragma once
// Argument decoding for command adapters. Every decoder throws InvalidArgs whose
// text is the full "invalid args `key` for command `cmd`: reason" reply.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/raw_json.hpp"

namespace tolvany {

class InvalidArgs : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Thrown by a record decoder (see Args::record) with the reason only.
class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    DecodeError(const std::string& why, double huge) : std::runtime_error(why), huge_integer(huge) {}
    // Set when the reason names an integer literal beyond 64 bits, which the parsed value holds only
    // as a rounded float: the argument's text then gives it as it was sent.
    std::optional<double> huge_integer;
};

namespace reason {
std::string name_as_sent(std::string why, double d, std::string_view text);
}

class Args {
public:
    Args(const RawObject& obj, std::string_view cmd) : obj_(obj), cmd_(cmd) {}

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    std::uint16_t port(std::string_view key) const;
    std::optional<std::uint16_t> opt_port(std::string_view key) const;
    bool flag(std::string_view key) const;
    double number(std::string_view key) const;
    std::vector<std::uint8_t> bytes(std::string_view key) const;
    // As bytes, without a copy when the list arrived as octets; otherwise decoded into `storage`.
    std::span<const std::uint8_t> bytes_view(std::string_view key, std::vector<std::uint8_t>& storage) const;
    std::vector<std::uint16_t> ports(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;

    // A record: `decode` gets the parsed JSON value (an object, or an array of the field values in
    // declared order; null and other kinds too, which RecordReader refuses) and throws
    // DecodeError(reason) on a bad field.
    template <class R>
    R record(std::string_view key, const std::function<R(const nlohmann::json&)>& decode) const {
        auto raw = required(key);
        auto j = parse_value(key, raw);
        return wrap<R>(key, [&] { return decode(j); });
    }
    template <class R>
    std::optional<R> opt_record(std::string_view key, const std::function<R(const nlohmann::json&)>& decode) const {
        auto raw = obj_.find(key);
        if (!raw) return std::nullopt;
        auto j = parse_value(key, *raw);
        if (j.is_null()) return std::nullopt;
        return wrap<R>(key, [&] { return decode(j); });
    }

    const std::string& command() const { return cmd_str(); }

    [[noreturn]] void fail(std::string_view key, const std::string& reason) const;

    // Fails `key` with "duplicate field `name`" when its raw value is an object that names a member
    // twice (a parsed value keeps only one of them, so a record decoder cannot see it). Absent or
    // other values pass. With `fields`, only those names count: the repeats of members the record
    // ignores are ignored too.
    void no_duplicate_fields(std::string_view key, std::span<const std::string_view> fields = {}) const;

private:
    std::string_view required(std::string_view key) const;
    nlohmann::json parse_value(std::string_view key, std::string_view raw) const;
    [[noreturn]] void fail_type(std::string_view key, const nlohmann::json& found, const std::string& expected) const;
    template <class R, class F>
    R wrap(std::string_view key, F&& f) const {
        try {
            return f();
        } catch (const DecodeError& e) {
            fail(key, e.huge_integer ? reason::name_as_sent(e.what(), *e.huge_integer, raw_of(key)) : e.what());
        }
    }
    const std::string& cmd_str() const;
    std::string_view raw_of(std::string_view key) const;

    const RawObject& obj_;
    std::string cmd_;
};

// Wording of the mismatch reasons, fixed in one place.
namespace reason {
// "invalid type: {found}, expected {expected}"
std::string invalid_type(std::string_view found, std::string_view expected);
// "invalid value: {found}, expected {expected}"
std::string invalid_value(std::string_view found, std::string_view expected);
// How a found JSON value is named: null, boolean `true`, integer `5`, floating point `1.5`,
// string "x", sequence, map.
std::string describe(const nlohmann::json& v);
// Checks a JSON value against the integers [0, max]: nullopt and `out` set when it is one, else the
// value or type reason (a negative or too large integer is a value failure, anything else a type failure).
// `sent` is the JSON text the value was parsed from (the value itself or a list or record holding it):
// an integer literal beyond 64 bits, which the parsed value holds only as a rounded float, is named as
// written there.
std::optional<std::string> uint_mismatch(const nlohmann::json& v, std::uint64_t max, std::string_view expected,
                                         std::uint64_t& out, std::string_view sent = {});
// Whether `v` is a float read from an integer literal beyond 64 bits.
bool huge_integer(const nlohmann::json& v);
// The integer literal of `text` (outside its strings) that reads as `d`, as written; `d` in whole
// digits when there is none.
std::string integer_as_sent(double d, std::string_view text);
// `why` with the integer named for `d` replaced by the literal as written in `text`.
std::string name_as_sent(std::string why, double d, std::string_view text);
std::string missing_key(std::string_view cmd, std::string_view key);
std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view why);
// "invalid length N, expected struct NAME with M elements" (array form of a record)
std::string invalid_length(std::size_t found, std::size_t fields, std::string_view record);
}  // namespace reason

// Helpers for record decoders: field access by name (object form) or position (array form).
class RecordReader {
public:
    RecordReader(const nlohmann::json& j, std::string record_name, std::vector<std::string> fields);
    // nullptr when the field is absent (object form) or past the array's end.
    const nlohmann::json* field(std::string_view name) const;
    std::string text(std::string_view name) const;                       // required
    std::optional<std::string> opt_text(std::string_view name) const;    // absent or null -> nullopt
    double number(std::string_view name) const;
    float f32(std::string_view name) const;
    std::optional<std::uint64_t> opt_u64(std::string_view name) const;
    std::optional<std::uint16_t> opt_u16(std::string_view name) const;
    std::optional<bool> opt_flag(std::string_view name) const;
    std::optional<std::uint32_t> opt_u32(std::string_view name) const;
    [[noreturn]] void missing(std::string_view name) const;

private:
    const nlohmann::json& j_;
    std::string name_;
    std::vector<std::string> fields_;
};

}  // namespace tolvany
