#pragma once
// Carried media: long (often endless) GET responses that a page pulls piece by piece.
//
// A page cannot be handed a never-ending response body: the web view reads ahead without limit.
// So the page asks for bytes and gets what has arrived: open() starts the transfer and answers
// with the status and headers; read() answers the bytes buffered so far (waiting a bounded time
// for some), then the end or the failure; close() ends it. Each stream has a bounded buffer: while
// it is full the transfer waits (the connection stops being read, so the sender is held back by
// TCP), and it goes on when the page has read. A stream ends by itself when its page has not read
// for the idle limit or has gone away. Each transfer runs on a thread of its own with the
// program's one HTTP client; no call blocks longer than its own bounded wait.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

namespace tolvany::net::media {

struct Limits {
    std::size_t buffer_bytes = 4u << 20;  // per stream; the transfer waits while this is full
    std::size_t max_streams = 8;          // open at a time, over all pages
    std::chrono::milliseconds idle{20000};           // no read for this long ends the stream
    std::chrono::milliseconds head_timeout{30000};   // open(): until the response's headers
    std::chrono::milliseconds connect_timeout{15000};
};

// Who a stream belongs to: only the same page (window and document) may read or close it.
struct Owner {
    std::string window;
    std::uint64_t document = 0;
    bool operator==(const Owner&) const = default;
};

struct OpenRequest {
    std::string url;                        // http or https (checked by the caller)
    std::vector<std::string> header_lines;  // "Name: value"
    std::string proxy;                      // e.g. "http://127.0.0.1:10808"; empty: no proxy at all
    Owner owner;
    // Whether the owner's page is still there; asked about once a second. Absent: always.
    std::function<bool()> owner_alive;
};

struct Head {
    std::uint64_t id = 0;
    long status = 0;
    std::string url;  // the address that answered, after redirects
    std::vector<std::string> header_lines;
};

// One answer to read(): bytes (possibly none when the wait ran out), or the stream's end.
struct Piece {
    std::string bytes;
    bool end = false;  // no bytes follow; the stream is gone
    long status = 0;   // the response's status, with `end`
};

class Streams {
public:
    explicit Streams(Limits limits = {});
    ~Streams();
    Streams(const Streams&) = delete;
    Streams& operator=(const Streams&) = delete;

    // Starts the transfer and waits for the response's headers. Fails when too many streams are
    // open, or with the transfer's reason when it fails before its headers.
    Result<Head> open(OpenRequest request);
    // Up to `max` bytes (at least 1), waiting at most `wait` for the first. A failed transfer gives
    // its reason once its buffered bytes have been read, and the stream is gone.
    Result<Piece> read(std::uint64_t id, const Owner& owner, std::size_t max, std::chrono::milliseconds wait);
    // Ends the stream; false when `owner` has no stream `id`.
    bool close(std::uint64_t id, const Owner& owner);

    // For tests and benchmarks: streams in the table, and the bytes buffered for one.
    std::size_t count() const;
    std::optional<std::size_t> buffered(std::uint64_t id) const;

    struct State;

private:
    std::shared_ptr<State> find(std::uint64_t id, const Owner& owner) const;
    void forget(std::uint64_t id);

    Limits limits_;
    mutable std::mutex mu_;
    std::uint64_t next_ = 1;
    std::unordered_map<std::uint64_t, std::shared_ptr<State>> table_;
};

// The program's streams (with the default limits).
Streams& streams();

}  // namespace tolvany::net::media
