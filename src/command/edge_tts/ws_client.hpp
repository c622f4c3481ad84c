#pragma once
// A minimal secure websocket client for the read-aloud service.
//
// Written by hand on Asio, OpenSSL and Beast's HTTP parser rather than on Beast's websocket stream:
// the service is sent an upgrade request whose header order and Sec-WebSocket-Key are our own,
// and Beast's client handshake always writes its own headers and its own key.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvany::edge_tts {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The service answered the upgrade with a plain HTTP response.
struct HttpRefusal {
    int status = 0;
    std::string reason;
    HeaderList headers;
    std::optional<std::string> body;  // present when the response had a body
};

struct WsMessage {
    enum class Kind { text, binary, closed };  // closed: a close frame arrived; nothing follows
    Kind kind = Kind::closed;
    std::string data;
};

class WsClient {
public:
    WsClient();
    ~WsClient();  // releases the connection without a closing handshake
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to host:port, completes TLS (the server certificate is verified against the system
    // store, or the file named by SSL_CERT_FILE, and must match `host`), writes `request` (the
    // whole upgrade request) and checks the 101 answer against `key`. All within `deadline`.
    Status open(const std::string& host, std::uint16_t port, std::string_view request, const std::string& key,
                Clock::time_point deadline);
    // Response headers of a successful upgrade, in the response's order.
    const HeaderList& response_headers() const { return response_headers_; }
    // Set when open() failed because the server refused the upgrade with an HTTP response.
    const std::optional<HttpRefusal>& refusal() const { return refusal_; }

    Status send_text(std::string_view text, Clock::time_point deadline);
    // The next text or binary message; pings are answered and pongs skipped on the way.
    Result<WsMessage> receive(Clock::time_point deadline);

    // True once an operation was cut off by its deadline (its error text is "Operation timed out").
    bool timed_out() const;

    static constexpr std::size_t kMaxMessage = 64u << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    HeaderList response_headers_;
    std::optional<HttpRefusal> refusal_;
};

// Standard base64 (with padding).
std::string base64_encode(std::string_view bytes);

}  // namespace tolvany::edge_tts
