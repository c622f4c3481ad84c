#pragma once
// One call request as the page scheme receives it, read without GTK: any frame of any page can
// send one, so nothing in it is trusted until the key is checked, and nothing is read or allocated
// before that.
//
// A call is a POST of the content type kCallType whose body is the JSON envelope {cmd, callback,
// error, ...}, followed by the raw octets of byte-list arguments when there are any: the header
// X-Tolvany-Octets lists them as "name:length,..." (names percent-encoded), X-Tolvany-Json gives the
// envelope's length. Lengths are digits only; their sum is bounded before any byte is read, and the
// body is read in pieces, so that a declared length the body does not hold costs nothing.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/router.hpp"

namespace tolvany::bridge {

// The content type of a call; a form's types (or none) never run one.
inline constexpr std::string_view kCallType = "application/x-tolvany-call";
// Most a call's body may hold (envelope and byte lists together).
inline constexpr std::uint64_t kCallBodyLimit = 2ull << 30;

// Fills up to `n` bytes of `buf` from the request body; the count read, 0 at its end, < 0 on error.
using BodySource = std::function<std::ptrdiff_t(char* buf, std::size_t n)>;

// The parts of the request the bridge reads, as the scheme hands them (absent headers empty).
struct CallRequest {
    std::string method;
    std::string content_type;
    std::string key;          // X-Tolvany-Key
    std::string octets;       // X-Tolvany-Octets
    std::string json_length;  // X-Tolvany-Json
    std::string origin;       // Origin
    BodySource body;          // may be empty (no body)
};

// The keys of the window the request came to: one for the program's own pages, one for the
// granted outside page it shows (empty when it has none).
struct WindowKeys {
    std::string_view own;
    std::string_view grant;
};

// Which of the window's keys `presented` is (compared in constant time).
routing::KeyKind key_kind(std::string_view presented, const WindowKeys& keys);

struct Octets {
    std::string name;
    std::uint64_t length;
};

// "name:length,..." with names percent-encoded; nullopt when malformed.
std::optional<std::vector<Octets>> parse_octets(std::string_view list);

// Reads the call: the key first (a request with none of the window's keys is refused before its
// method, headers or body are looked at), then the method, the content type, the declared lengths
// and the body. Routes it through `router` from `from` (its key filled in) and gives exactly one
// reply to `sink`, whatever happens on the way: an exception becomes an error reply.
void serve_call(routing::Router& router, const CallRequest& request, routing::Caller from, const WindowKeys& keys,
                const std::shared_ptr<ReplySink>& sink, std::uint64_t limit = kCallBodyLimit);

}  // namespace tolvany::bridge
