#pragma once
// One command call from a page, and the one-shot sink its reply goes to.
#include <memory>
#include <string>
#include <string_view>

#include "core/raw_json.hpp"

namespace tolvany {

// A reply is either a JSON value (as text) or an error text.
struct Reply {
    bool ok = true;
    std::string payload;  // ok: JSON text of the value; !ok: the error text (not JSON-encoded)

    static Reply value(std::string json_text) { return Reply{true, std::move(json_text)}; }
    static Reply null() { return Reply{true, "null"}; }
    static Reply error(std::string text) { return Reply{false, std::move(text)}; }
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
