#pragma once
// The blocking websocket client (ws:// and wss://) of the read-aloud command. Many connections on
// one I/O thread, with a sink per connection: net/ws_connections.hpp.
//
// Written by hand on Asio, OpenSSL and Beast's HTTP parser rather than on Beast's websocket stream:
// callers send an upgrade request whose header order and Sec-WebSocket-Key are their own, and
// Beast's client handshake always writes Host, Upgrade, Connection, its own key and the version
// first, then checks the server's Sec-WebSocket-Accept against that key (a key set by a decorator
// makes the handshake fail).
//
// After open() each connection reads on a thread of its own: messages queue up for receive(),
// pings are answered at once, and every send may come from any thread, also while another thread
// waits in receive(). Operations take a deadline; one that is cut off by its deadline ends the
// connection (timed_out() then holds and every later operation fails with "Operation timed out").
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvany::net {

using Clock = std::chrono::steady_clock;
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The server answered the upgrade with a plain HTTP response.
struct HttpRefusal {
    int status = 0;
    std::string reason;  // the server's reason phrase, else the canonical one
    HeaderList headers;
    std::optional<std::string> body;  // present when the response had a body
};

struct WsMessage {
    // closed: a close frame arrived; nothing follows. ping and pong come only when asked for
    // (WsOptions::report_control).
    enum class Kind { text, binary, ping, pong, closed };
    Kind kind = Kind::closed;
    std::string data;                        // the payload; for closed, the reason text
    std::optional<std::uint16_t> close_code;  // closed: the code, when the frame carried one
};

struct WsOptions {
    bool report_control = false;             // hand pings (still answered) and pongs to receive()
    std::size_t max_message = 64u << 20;     // a larger message ends the connection
};

// ws:// or wss:// address parts.
struct WsAddress {
    bool tls = false;
    std::string host;    // without brackets for an IPv6 literal
    std::uint16_t port = 0;
    std::string target;  // path and query, at least "/"
    std::string authority;  // the Host header: host[:port] as given
};
Result<WsAddress> parse_ws_url(std::string_view url);

// A fresh Sec-WebSocket-Key (16 random bytes, base64).
std::string ws_new_key();
// The upgrade request for `address`: request line, Host, Upgrade, Connection, Sec-WebSocket-Key,
// Sec-WebSocket-Version, then `extra` in its order (names that repeat one of these replace it).
std::string ws_upgrade_request(const WsAddress& address, const std::string& key, const HeaderList& extra);

class WsClient {
public:
    explicit WsClient(WsOptions options = {});
    ~WsClient();  // releases the connection without a closing handshake
    WsClient(const WsClient&) = delete;
    WsClient& operator=(const WsClient&) = delete;

    // Connects to host:port, completes TLS when `tls` (the server certificate is verified against
    // the system store, or the file named by SSL_CERT_FILE, and must match `host`), writes
    // `request` (the whole upgrade request) and checks the 101 answer against `key`. All within
    // `deadline`.
    Status open(const std::string& host, std::uint16_t port, std::string_view request, const std::string& key,
                Clock::time_point deadline, bool tls = true);
    // The same for a parsed address, with a fresh key and ws_upgrade_request(address, key, extra).
    Status open(const WsAddress& address, const HeaderList& extra, Clock::time_point deadline);
    // Response headers of a successful upgrade, in the response's order.
    const HeaderList& response_headers() const { return response_headers_; }
    // Set when open() failed because the server refused the upgrade with an HTTP response.
    const std::optional<HttpRefusal>& refusal() const { return refusal_; }

    Status send_text(std::string_view text, Clock::time_point deadline);
    Status send_binary(std::string_view bytes, Clock::time_point deadline);
    Status send_ping(std::string_view payload, Clock::time_point deadline);
    Status send_pong(std::string_view payload, Clock::time_point deadline);
    // Sends a close frame (code, and reason when given); the server's close arrives as a message.
    Status send_close(std::optional<std::uint16_t> code, std::string_view reason, Clock::time_point deadline);

    // The next message. After the connection has ended, the text of how it ended.
    Result<WsMessage> receive(Clock::time_point deadline);

    // True once an operation was cut off by its deadline (its error text is "Operation timed out").
    bool timed_out() const;
    // True once the connection ended without a closing handshake: reset, end of stream, an I/O or
    // protocol error, or a deadline.
    bool ended_abnormally() const;

    static constexpr std::size_t kMaxMessage = 64u << 20;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    HeaderList response_headers_;
    std::optional<HttpRefusal> refusal_;
};

}  // namespace tolvany::net
