#pragma once
// The connections of the websocket extension: secure websockets on Boost.Beast over OpenSSL, all
// served by one I/O thread. Each connection delivers what it receives to one sink (the channel to
// the page that opened it), in arrival order: binary messages as bytes, every other message as the
// JSON text {"type": "Text"|"Ping"|"Pong"|"Close", "data": ...}. An end that is no closing
// handshake (reset, TLS failure, a peer silent past the idle limit) arrives as a Close with code
// 1006. A connection whose sink has gone (the page was closed or reloaded) is closed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvany::plugins::websocket {

class Sink {
public:
    virtual ~Sink() = default;
    virtual bool text(std::string json) = 0;  // false once the page has gone
    virtual bool binary(std::vector<std::uint8_t> bytes) = 0;
    virtual bool open() const = 0;
};

struct ConnectOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // sent on the upgrade, names as given
    std::size_t write_buffer_size = 0;                         // 0: Beast's default
    std::chrono::milliseconds handshake_timeout{30000};
    // No byte from the peer for this long (a ping is sent at half of it) ends the connection.
    std::chrono::milliseconds idle_timeout{30000};
    // How often a connection checks that its page is still there.
    std::chrono::milliseconds sink_check{1000};
};

struct Outgoing {
    enum class Kind { text, binary, ping, pong, close } kind = Kind::text;
    std::string data;  // text, or the bytes of binary, ping and pong
    std::uint16_t code = 1000;  // close
    std::string reason;         // close
};

// Opens a wss:// connection and waits for its handshake. The server certificate is checked against
// the system store (OpenSSL's default paths, which honour SSL_CERT_FILE) and the address's host.
Result<std::uint64_t> connect(const std::string& url, const ConnectOptions& options, std::shared_ptr<Sink> sink);
// Sends one message and waits until it is written (a close: until the closing frame is written).
Status send(std::uint64_t id, Outgoing message);
// Number of open connections (tests).
std::size_t open_connections();

}  // namespace tolvany::plugins::websocket
