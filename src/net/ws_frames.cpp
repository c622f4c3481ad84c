/*
 * Builds masked client frames and turns a buffer of server bytes into events, with no I/O of its
 * own. The reader keeps a message's joined fragments between calls but not unparsed bytes: a frame
 * that is still incomplete is left untaken, so the caller must present those bytes again with more
 * behind them. Control frames may arrive between fragments and leave the message being gathered as
 * it is.
 */
#include "net/ws_frames.hpp"

#include <openssl/rand.h>

#include "core/utf8.hpp"

namespace tolvany::net {

std::optional<std::string> client_frame(std::uint8_t opcode, std::string_view payload) {
    std::string frame;
    // 14 is the largest overhead: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    frame.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = payload.size();
    if (n < 126) {
        frame.push_back(static_cast<char>(0x80 | n));
    } else if (n <= 0xFFFF) {
        // Lengths go out high byte first: a 300-byte text frame starts 0x81 0xFE 0x01 0x2C.
        frame.push_back(static_cast<char>(0x80 | 126));
        frame.push_back(static_cast<char>(n >> 8));
        frame.push_back(static_cast<char>(n & 0xFF));
    } else {
        frame.push_back(static_cast<char>(0x80 | 127));
        for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>((std::uint64_t(n) >> s) & 0xFF));
    }
    unsigned char mask[4];
    // Without random bytes no frame is built, rather than one with a predictable mask.
    if (RAND_bytes(mask, sizeof mask) != 1) return std::nullopt;
    frame.append(reinterpret_cast<const char*>(mask), 4);
    const std::size_t start = frame.size();
    frame.append(payload);
    for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
    return frame;
}

// Each pass handles one frame, and `used` moves on only once that frame is accepted, so a faulty
// frame is not counted in the result.
std::size_t FrameReader::take(std::string_view bytes, std::vector<FrameEvent>& out) {
    using Kind = FrameEvent::Kind;
    auto fault = [&](std::string what, std::uint16_t code = 1002) {
        out.push_back({Kind::fault, {}, std::move(what), code});
    };
    std::size_t used = 0;
    for (;;) {
        std::string_view rest = bytes.substr(used);
        if (rest.size() < 2) return used;
        const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
        const bool fin = p[0] & 0x80;
        const unsigned rsv = p[0] & 0x70;
        const unsigned opcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t header = 2;
        if (len == 126)
            header += 2;
        else if (len == 127)
            header += 8;
        // This and the reserved bits need only the first two bytes, so they fault before the rest
        // of the header arrives.
        if (masked) return fault("Received a masked frame from server"), used;
        if (rsv) return fault("Reserved bits are non-zero"), used;
        if (rest.size() < header) return used;
        if (header > 2) {
            len = 0;
            for (std::size_t i = 2; i < header; ++i) len = (len << 8) | p[i];
        }
        const bool control = opcode & 0x8;
        if (control && (!fin || len > 125)) return fault("invalid control frame"), used;
        // Judged from the header, before the payload is buffered. Testing `len` alone first keeps
        // the sum from wrapping on a huge 64-bit length.
        if (len > max_ || partial_.data.size() + len > max_)
            return fault("message larger than " + std::to_string(max_) + " bytes", 1009), used;
        if (rest.size() < header + len) return used;
        std::string_view payload = rest.substr(header, len);

        switch (opcode) {
            case 0x0:
                if (!in_message_) return fault("continuation frame without a message"), used;
                partial_.data.append(payload);
                break;
            case 0x1:
            case 0x2:
                if (in_message_) return fault("new message inside a fragmented message"), used;
                in_message_ = true;
                partial_.kind = opcode == 0x1 ? WsMessage::Kind::text : WsMessage::Kind::binary;
                partial_.data.assign(payload);
                break;
            case 0x8: {
                WsMessage m{WsMessage::Kind::closed, {}, std::nullopt};
                if (payload.size() == 1) return fault("Invalid close sequence"), used;
                if (payload.size() >= 2) {
                    if (!text::valid_utf8(payload.substr(2))) return fault("UTF-8 encoding error"), used;
                    // Bytes 0x03 0xE8 give 3 * 256 + 232 = 1000. An empty payload leaves the code
                    // unset.
                    m.close_code = static_cast<std::uint16_t>((static_cast<unsigned char>(payload[0]) << 8) |
                                                              static_cast<unsigned char>(payload[1]));
                    m.data.assign(payload.substr(2));
                }
                out.push_back({Kind::close, std::move(m), {}});
                return used + header + len;
            }
            case 0x9:
                out.push_back({Kind::ping, {WsMessage::Kind::ping, std::string(payload), std::nullopt}, {}});
                break;
            case 0xA:
                out.push_back({Kind::pong, {WsMessage::Kind::pong, std::string(payload), std::nullopt}, {}});
                break;
            default:
                return fault("unknown opcode " + std::to_string(opcode)), used;
        }
        // Checked only on the final fragment, since a character may be split across frames.
        if (in_message_ && fin && !control && partial_.kind == WsMessage::Kind::text &&
            !text::valid_utf8(partial_.data))
            return fault("UTF-8 encoding error", 1007), used;
        used += header + len;
        // Control frames have `fin` set too; without `!control`, a ping between fragments would
        // end the message early.
        if (in_message_ && fin && !control) {
            in_message_ = false;
            out.push_back({Kind::message, std::move(partial_), {}});
            // A moved-from string has unspecified contents, and the size check above counts
            // `partial_.data`, so it is reset.
            partial_ = {};
        }
    }
}

}  // namespace tolvany::net
