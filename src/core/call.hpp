#pragma once
// One command call from a page, and the one-shot sink its reply goes to.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/raw_json.hpp"

namespace tolvany {

// A reply is either a JSON value (as text), a byte list, or an error text.
struct Reply {
    bool ok = true;
    std::string payload;  // ok: JSON text of the value; !ok: the error text (not JSON-encoded)
    // A byte-list value, kept as octets (payload empty) so that the page bridge hands them over raw;
    // a sink that speaks only JSON writes them as an array of numbers (see json_payload).
    std::shared_ptr<const std::vector<std::uint8_t>> bytes;

    static Reply value(std::string json_text) { return Reply{true, std::move(json_text), nullptr}; }
    static Reply null() { return Reply{true, "null", nullptr}; }
    static Reply error(std::string text) { return Reply{false, std::move(text), nullptr}; }
    static Reply octets(std::vector<std::uint8_t> b) {
        return Reply{true, {}, std::make_shared<const std::vector<std::uint8_t>>(std::move(b))};
    }
};

// Receives exactly one reply. Implementations must be callable from any thread.
class ReplySink {
public:
    virtual ~ReplySink() = default;
    virtual void deliver(Reply reply) = 0;
};

// The window that made a call, as the host knows it.
struct WindowRef {
    std::string label;  // "main", "splashscreen", "previewWeb", or "" for the headless tool
    // The document shown in that window when the call was made (the host counts loads); a channel
    // opened for the call ends when this document goes. 0 for the headless tool.
    std::uint64_t document = 0;
};

struct Call {
    std::string cmd;
    RawObject args;  // the message's top-level keys (cmd, callback and error removed by the host)
    WindowRef window;
    std::shared_ptr<ReplySink> sink;

    // Sends the reply; later calls are ignored, so a call is answered exactly once.
    void reply(Reply r);
    bool answered() const noexcept { return answered_; }

private:
    bool answered_ = false;
};

}  // namespace tolvany
