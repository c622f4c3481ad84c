/*
 * Decodes command arguments from raw JSON text into C++ values and words the reason when one does
 * not fit. Args looks up a key, parses just that value, checks its kind and reports through fail,
 * which adds key and command. RecordReader works on an already parsed record and throws
 * DecodeError with the bare reason, which Args::wrap completes. Unsigned integers share one check,
 * uint_mismatch. The parser holds an integer beyond 64 bits as a rounded double, so the raw text
 * is passed along, or searched afterwards, to quote the number as it was sent.
 */
#include "core/args.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/json_members.hpp"
#include "core/reply.hpp"

namespace tolvany {

namespace reason {

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string describe(const nlohmann::json& v) {
    switch (v.type()) {
        case nlohmann::json::value_t::null:
            return "null";
        case nlohmann::json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        // Non-negative integers are parsed as unsigned, and those above 2^63 - 1 would not fit the
        // signed read used in the next case.
        case nlohmann::json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: {
            // Always with a decimal point or an exponent, so that 80.0 does not read as an integer.
            std::string f = fmt::format("{}", v.get<double>());
            // "80" gets the suffix and becomes "80.0", while "1e+300" already has an exponent. The
            // "n" in the set matches "inf" and "nan", which take no suffix.
            if (f.find_first_of(".eEn") == std::string::npos) f += ".0";
            return fmt::format("floating point `{}`", f);
        }
        case nlohmann::json::value_t::string:
            return fmt::format("string {}", json_string(v.get_ref<const std::string&>()));
        case nlohmann::json::value_t::array:
            return "sequence";
        case nlohmann::json::value_t::object:
            return "map";
        // Reached by the library's binary and discarded kinds.
        default:
            return "value";
    }
}

std::string missing_key(std::string_view cmd, std::string_view key) {
    return fmt::format("command {} missing required key {}", cmd, key);
}

std::string invalid_args(std::string_view key, std::string_view cmd, std::string_view why) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, cmd, why);
}

std::string invalid_length(std::size_t found, std::size_t fields, std::string_view record) {
    return fmt::format("invalid length {}, expected struct {} with {} elements", found, record, fields);
}

}  // namespace reason

namespace {

constexpr const char* kText = "a string";
constexpr const char* kU16 = "u16";
constexpr const char* kBool = "a boolean";
constexpr const char* kF64 = "f64";
constexpr const char* kSeq = "a sequence";

}  // namespace

namespace reason {

// Positive integers up to 2^64 - 1 and negative ones down to -2^63 are stored as integers and stop
// at the first test.
bool huge_integer(const nlohmann::json& v) {
    if (!v.is_number_float()) return false;
    double d = v.get<double>();
    // The bound is 2^63 and must be inclusive: -9223372036854775809 no longer fits a signed 64-bit
    // integer and rounds to exactly -2^63 as a double.
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) >= 9223372036854775808.0;
}

// Scans the JSON text for number tokens without parsing it again and returns the first integer
// literal that converts to exactly d. In "[80,18446744073709551617]" with d = 2^64, 80 does not
// match and the second literal is returned digit for digit.
std::string integer_as_sent(double d, std::string_view text) {
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        char c = text[i];
        if (c == '"') {
            // Digits inside strings must not be taken for numbers. A backslash skips the character
            // after it, so an escaped quote does not end the string.
            for (++i; i < n && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
            continue;
        }
        if (c != '-' && (c < '0' || c > '9')) {
            ++i;
            continue;
        }
        std::size_t start = i;
        if (c == '-') ++i;
        while (i < n && text[i] >= '0' && text[i] <= '9') ++i;
        // Requires at least one digit, so a lone "-" does not count as a literal.
        bool integer = i > start + (c == '-' ? 1 : 0);
        // Consumes the rest of the token even though it is rejected; otherwise the digits of a
        // fraction or exponent would be met again as an integer of their own.
        while (i < n && (text[i] == '.' || text[i] == 'e' || text[i] == 'E' || text[i] == '+' || text[i] == '-' ||
                         (text[i] >= '0' && text[i] <= '9'))) {
            integer = false;  // a fraction or an exponent: not an integer literal
            ++i;
        }
        if (integer) {
            // strtod needs a terminated string, which a view into the text does not provide.
            std::string token(text.substr(start, i - start));
            if (std::strtod(token.c_str(), nullptr) == d) return token;
        }
    }
    // Reached when the number was written with an exponent, for example: 1e19 is named as
    // 10000000000000000000.
    return fmt::format("{:.0f}", d);
}

// Repairs a reason that was worded without the raw text. The search string has to match the
// wording of uint_mismatch for an empty `sent`, so the two formats must change together; if it is
// not found, the reason is returned unchanged.
std::string name_as_sent(std::string why, double d, std::string_view text) {
    const std::string rounded = fmt::format("integer `{:.0f}`", d);
    auto at = why.find(rounded);
    if (at != std::string::npos) why.replace(at, rounded.size(), fmt::format("integer `{}`", integer_as_sent(d, text)));
    return why;
}

std::optional<std::string> uint_mismatch(const nlohmann::json& v, std::uint64_t max, std::string_view expected,
                                         std::uint64_t& out, std::string_view sent) {
    // The unsigned test has to come first, because is_number_integer is also true for unsigned
    // values.
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        // The output is already written at this point, so callers may use it only after nullopt.
        // With max 65535, 70000 gives "invalid value: integer `70000`, expected u16".
        if (out > max) return invalid_value(describe(v), expected);
        return std::nullopt;
    }
    if (v.is_number_integer()) {
        // "-0" is read as a signed zero: the integer 0.
        if (v.get<std::int64_t>() == 0) {
            out = 0;
            return std::nullopt;
        }
        // Only negative integers get here, and they are out of range for every max.
        return invalid_value(describe(v), expected);
    }
    if (huge_integer(v)) {
        // An integer literal beyond 64 bits is read as a float; it is still an integer out of range.
        const double d = v.get<double>();
        return invalid_value(fmt::format("integer `{}`", sent.empty() ? fmt::format("{:.0f}", d) : integer_as_sent(d, sent)),
                             expected);
    }
    // A whole number written as a float is refused as well: 80.0 gives "invalid type: floating
    // point `80.0`, expected u16".
    return invalid_type(describe(v), expected);
}

}  // namespace reason

namespace {

std::optional<std::string> check_uint(const nlohmann::json& v, std::uint64_t max, const char* expected,
                                      std::uint64_t& out, std::string_view sent) {
    return reason::uint_mismatch(v, max, expected, out, sent);
}

}  // namespace

const std::string& Args::cmd_str() const { return cmd_; }

void Args::fail(std::string_view key, const std::string& why) const {
    throw InvalidArgs(reason::invalid_args(key, cmd_, why));
}

void Args::fail_type(std::string_view key, const nlohmann::json& found, const std::string& expected) const {
    fail(key, reason::invalid_type(reason::describe(found), expected));
}

std::string_view Args::required(std::string_view key) const {
    auto raw = obj_.find(key);
    // The reason is wrapped by fail like any other, so command and key appear twice in the reply.
    // An explicit null counts as present and is left to the type check of the caller.
    if (!raw) fail(key, reason::missing_key(cmd_, key));
    return *raw;
}

// Turns the parser's exception into InvalidArgs, so malformed text is reported under its key. The
// catch block needs no return because fail does not return.
nlohmann::json Args::parse_value(std::string_view key, std::string_view raw) const {
    try {
        return nlohmann::json::parse(raw);
    } catch (const std::exception& e) {
        fail(key, e.what());
    }
}

std::string Args::text(std::string_view key) const {
    auto j = parse_value(key, required(key));
    if (!j.is_string()) fail_type(key, j, kText);
    // The parsed value is a local about to be destroyed, so its string is moved out rather than
    // copied.
    return std::move(j.get_ref<std::string&>());
}

// Absent and null both mean "not given" here, whereas text() refuses null as a wrong type.
std::optional<std::string> Args::opt_text(std::string_view key) const {
    auto raw = obj_.find(key);
    if (!raw) return std::nullopt;
    auto j = parse_value(key, *raw);
    if (j.is_null()) return std::nullopt;
    if (!j.is_string()) fail_type(key, j, kText);
    return std::move(j.get_ref<std::string&>());
}

// Does not fail on an absent key, because it serves the error path in wrap, where a second
// exception would replace the real reason.
std::string_view Args::raw_of(std::string_view key) const {
    auto raw = obj_.find(key);
    return raw ? *raw : std::string_view();
}

std::uint16_t Args::port(std::string_view key) const {
    auto raw = required(key);
    auto j = parse_value(key, raw);
    std::uint64_t v = 0;
    // The raw text goes along so that an integer beyond 64 bits is quoted as sent. Success bounds
    // v by 65535, so the cast below loses nothing.
    if (auto why = check_uint(j, 65535, kU16, v, raw)) fail(key, *why);
    return static_cast<std::uint16_t>(v);
}

std::optional<std::uint16_t> Args::opt_port(std::string_view key) const {
    auto raw = obj_.find(key);
    if (!raw) return std::nullopt;
    auto j = parse_value(key, *raw);
    if (j.is_null()) return std::nullopt;
    std::uint64_t v = 0;
    if (auto why = check_uint(j, 65535, kU16, v, *raw)) fail(key, *why);
    return static_cast<std::uint16_t>(v);
}

bool Args::flag(std::string_view key) const {
    auto j = parse_value(key, required(key));
    // No conversion is attempted: 0, 1 and "true" are type failures.
    if (!j.is_boolean()) fail_type(key, j, kBool);
    return j.get<bool>();
}

double Args::number(std::string_view key) const {
    auto j = parse_value(key, required(key));
    // Integers are accepted too and converted to double, which is exact only up to 2^53 in
    // general.
    if (!j.is_number()) fail_type(key, j, kF64);
    return j.get<double>();
}

std::vector<std::uint8_t> Args::bytes(std::string_view key) const {
    // Octets that arrived beside the JSON text take precedence; only without them is the text
    // required and decoded.
    if (const auto* octets = obj_.find_bytes(key)) return *octets;
    auto raw = required(key);
    std::vector<std::uint8_t> out;
    std::string why;
    if (!bytes_from_json(raw, out, why)) fail(key, why);
    return out;
}

// The span points either into the argument object or into `storage`, so both must outlive it, and
// `storage` must not be changed while it is in use. When octets are present, `storage` keeps its
// old content.
std::span<const std::uint8_t> Args::bytes_view(std::string_view key, std::vector<std::uint8_t>& storage) const {
    if (const auto* octets = obj_.find_bytes(key)) return *octets;
    storage = bytes(key);
    return storage;
}

std::vector<std::uint16_t> Args::ports(std::string_view key) const {
    auto raw = required(key);
    auto j = parse_value(key, raw);
    if (!j.is_array()) fail_type(key, j, kSeq);
    std::vector<std::uint16_t> out;
    out.reserve(j.size());
    // One bad element fails the whole list, and order and repeats are kept. The text of the entire
    // list is passed on, from which integer_as_sent picks the literal by its value.
    for (const auto& e : j) {
        std::uint64_t v = 0;
        if (auto why = check_uint(e, 65535, kU16, v, raw)) fail(key, *why);
        out.push_back(static_cast<std::uint16_t>(v));
    }
    return out;
}

std::vector<std::string> Args::texts(std::string_view key) const {
    auto j = parse_value(key, required(key));
    if (!j.is_array()) fail_type(key, j, kSeq);
    std::vector<std::string> out;
    out.reserve(j.size());
    // The loop variable is a mutable reference so that each string can be moved out of the parsed
    // array.
    for (auto& e : j) {
        if (!e.is_string()) fail_type(key, e, kText);
        out.push_back(std::move(e.get_ref<std::string&>()));
    }
    return out;
}

void Args::no_duplicate_fields(std::string_view key, std::span<const std::string_view> fields) const {
    auto raw = obj_.find(key);
    if (!raw) return;
    std::function<bool(std::string_view)> counted;
    if (!fields.empty())
        counted = [fields](std::string_view name) { return std::find(fields.begin(), fields.end(), name) != fields.end(); };
    // This works on the raw text because parsing has already merged repeated members. The path
    // test limits the search to the outermost object, so repeats inside nested objects pass.
    auto dup = find_duplicate_member(*raw, [](std::span<const JsonStep> path) { return path.empty(); }, counted);
    if (dup) fail(key, fmt::format("duplicate field `{}`", *dup));
}

// ---- RecordReader ----

RecordReader::RecordReader(const nlohmann::json& j, std::string record_name, std::vector<std::string> fields)
    : j_(j), name_(std::move(record_name)), fields_(std::move(fields)) {
    // Only a reference to the JSON value is kept, so it must outlive the reader and the pointers
    // that field() returns.
    if (!j_.is_object() && !j_.is_array())
        throw DecodeError(reason::invalid_type(reason::describe(j_), "struct " + name_));
    // A shorter array is accepted: its trailing fields read as absent, which suits optional ones
    // and makes required ones fail later in missing().
    if (j_.is_array() && j_.size() > fields_.size())
        throw DecodeError(reason::invalid_length(j_.size(), fields_.size(), name_));
}

const nlohmann::json* RecordReader::field(std::string_view name) const {
    if (j_.is_object()) {
        auto it = j_.find(std::string(name));
        return it == j_.end() ? nullptr : &*it;
    }
    // The position in fields_ is the position in the array, so the declared order is part of the
    // format. With fields host and port, the array ["a"] has a host, while port at index 1 gives
    // nullptr.
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (fields_[i] == name) return i < j_.size() ? &j_[i] : nullptr;
    }
    return nullptr;
}

// The array form has no names to report, so it states the length instead, such as "invalid length
// 1, expected struct NAME with 2 elements".
void RecordReader::missing(std::string_view name) const {
    if (j_.is_array()) throw DecodeError(reason::invalid_length(j_.size(), fields_.size(), name_));
    throw DecodeError(fmt::format("missing field `{}`", name));
}

std::string RecordReader::text(std::string_view name) const {
    const auto* f = field(name);
    if (!f) missing(name);
    // A null member is present, so it fails here as a wrong type and not as a missing field.
    if (!f->is_string()) throw DecodeError(reason::invalid_type(reason::describe(*f), kText));
    return f->get<std::string>();
}

std::optional<std::string> RecordReader::opt_text(std::string_view name) const {
    const auto* f = field(name);
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_string()) throw DecodeError(reason::invalid_type(reason::describe(*f), kText));
    return f->get<std::string>();
}

double RecordReader::number(std::string_view name) const {
    const auto* f = field(name);
    if (!f) missing(name);
    // Integers pass this check as well and are converted to double.
    if (!f->is_number()) throw DecodeError(reason::invalid_type(reason::describe(*f), kF64));
    return f->get<double>();
}

float RecordReader::f32(std::string_view name) const {
    const auto* f = field(name);
    if (!f) missing(name);
    if (!f->is_number()) throw DecodeError(reason::invalid_type(reason::describe(*f), "f32"));
    // The value is read as a double and then narrowed, so digits beyond float precision are
    // rounded away.
    return static_cast<float>(f->get<double>());
}

namespace {
// Shared by the optional integer readers; T supplies the upper bound, which keeps the final cast
// from truncating.
template <class T>
std::optional<T> opt_uint(const nlohmann::json* f, const char* expected) {
    if (!f || f->is_null()) return std::nullopt;
    std::uint64_t v = 0;
    if (auto why = check_uint(*f, std::numeric_limits<T>::max(), expected, v, {})) {
        // The reader has no raw text, so the reason holds the rounded number. Attaching the double
        // lets Args::wrap find the literal and put it in: 18446744073709551617 would otherwise be
        // named as 18446744073709551616.
        if (reason::huge_integer(*f)) throw DecodeError(*why, f->get<double>());
        throw DecodeError(*why);
    }
    return static_cast<T>(v);
}
}  // namespace

std::optional<std::uint64_t> RecordReader::opt_u64(std::string_view name) const {
    return opt_uint<std::uint64_t>(field(name), "u64");
}
std::optional<std::uint32_t> RecordReader::opt_u32(std::string_view name) const {
    return opt_uint<std::uint32_t>(field(name), "u32");
}
std::optional<std::uint16_t> RecordReader::opt_u16(std::string_view name) const {
    return opt_uint<std::uint16_t>(field(name), kU16);
}

std::optional<bool> RecordReader::opt_flag(std::string_view name) const {
    const auto* f = field(name);
    // The null test must precede the type test, or an explicit null would be refused instead of
    // read as not given.
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_boolean()) throw DecodeError(reason::invalid_type(reason::describe(*f), kBool));
    return f->get<bool>();
}

}  // namespace tolvany
