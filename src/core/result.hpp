/*
 * Holds either a value or an error text in one variant whose index alone tells which. Value and
 * error both convert implicitly, so a body can return a plain T or fail("..."). Test ok() before
 * reading: value(), error() and the operators throw std::bad_variant_access on the wrong side.
 */
#pragma once
// Outcome of a command body: a value or an error text.
#include <string>
#include <utility>
#include <variant>

namespace tolvany {

struct Unit {};  // "nothing": replied as null

struct ErrorText {
    std::string text;
};

inline ErrorText fail(std::string text) { return ErrorText{std::move(text)}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(ErrorText e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    T& operator*() & { return std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).text; }
    // Moves the text out, hence rvalue-only: std::move(r).take_error().
    std::string take_error() && { return std::move(std::get<1>(v_).text); }

private:
    // ok() relies on this order: index 0 is success.
    std::variant<T, ErrorText> v_;
};

using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace tolvany
