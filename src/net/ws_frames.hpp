#pragma once
// Websocket frames (RFC 6455): masked client frames out, server frames in. Used by the client's
// connection; no I/O here.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/ws_client.hpp"

namespace tolvany::net {

// A masked client frame; nullopt when no mask could be drawn.
std::optional<std::string> client_frame(std::uint8_t opcode, std::string_view payload);

struct FrameEvent {
    enum class Kind { message, ping, pong, close, fault };
    Kind kind = Kind::message;
    WsMessage message;  // message (text or binary), ping, pong or close (code and reason)
    std::string fault;  // fault: what was wrong, for "WebSocket protocol error: <fault>"
    std::uint16_t fault_code = 1002;  // fault: the code of the close frame that fails the connection
};

// Reads server frames into whole messages (continuations joined) and control frames.
class FrameReader {
public:
    explicit FrameReader(std::size_t max_message) : max_(max_message) {}

    // Takes the complete frames at the front of `bytes`, appends what they carry to `out` and
    // returns the number of bytes taken. Stops after a close frame or a fault. A text message (or a
    // close reason) that is not UTF-8 and a close frame of one byte are faults, as RFC 6455 has it.
    std::size_t take(std::string_view bytes, std::vector<FrameEvent>& out);

private:
    std::size_t max_;
    bool in_message_ = false;
    WsMessage partial_;
};

}  // namespace tolvany::net
