#pragma once
// The program's websocket client for concurrent use: secure websockets (wss://) on Boost.Beast over
// OpenSSL, every connection served by one shared I/O thread (the websocket extension, browser
// connections). Each connection hands what it receives to one sink, in arrival order. An end that
// is no closing handshake (reset, TLS failure, a peer silent past the idle limit) arrives as
// closed(1006, ""). A connection whose sink reports it is no longer alive is closed with 1001.
//
// Settings (timeouts) are the caller's to read and pass in ConnectOptions; nothing here reads them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvany::net::ws {

// Called on the I/O thread; a call must not block for long. A false return (or alive() turning
// false) means the receiver has gone: the connection is closed with 1001 "page gone".
class Sink {
public:
    virtual ~Sink() = default;
    virtual bool text(std::string data) = 0;  // the message's bytes as received
    virtual bool binary(std::vector<std::uint8_t> bytes) = 0;
    virtual void ping(std::string payload) = 0;  // already answered
    virtual void pong(std::string payload) = 0;
    // The connection has ended: the peer's close code and reason (1005 when it sent no code), or
    // 1006 for an abnormal end. Nothing follows.
    virtual void closed(std::uint16_t code, std::string reason) = 0;
    virtual bool alive() const = 0;
};

struct ConnectOptions {
    std::vector<std::pair<std::string, std::string>> headers;  // sent on the upgrade, names as given
    std::size_t write_buffer_size = 0;                         // 0: Beast's default
    std::chrono::milliseconds handshake_timeout{30000};
    // No byte from the peer for this long (a ping is sent at half of it) ends the connection.
    std::chrono::milliseconds idle_timeout{30000};
    // How often a connection asks its sink whether it is still alive.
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
// From any thread, also while the connection is receiving.
Status send(std::uint64_t id, Outgoing message);
// Starts the closing handshake and waits until the closing frame is written.
Status close(std::uint64_t id, std::uint16_t code = 1000, std::string reason = {});
// Number of open connections (tests).
std::size_t open_connections();

}  // namespace tolvany::net::ws
