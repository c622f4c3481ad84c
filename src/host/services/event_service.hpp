#pragma once
// Application events ("host:event.*"): which documents listen to which events, the core's own
// listeners, and delivery. No GTK: the window host hands each delivery to its page.
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/call.hpp"

namespace tolvany::services {

class EventHub {
public:
    // One event for the page of window `label`.
    struct Delivery {
        std::string event;
        std::string payload_json;  // "null" when none
        std::string source;        // label of the emitting window, "" for the core
        std::uint64_t id;
    };
    using Deliver = std::function<void(const std::string& label, const Delivery& d)>;
    // Runs a job after the current call has been answered (the host's main loop).
    using Later = std::function<void(std::function<void()>)>;

    EventHub(Deliver deliver, Later later) : deliver_(std::move(deliver)), later_(std::move(later)) {}

    void listen(const std::string& label, const std::string& event) { ++listens_[label][event]; }
    void unlisten(const std::string& label, const std::string& event);
    bool listens(const std::string& label, const std::string& event) const;
    // The window shows a new document (or is gone): its listeners go.
    void reset(const std::string& label) { listens_.erase(label); }

    // A core listener for `event` emitted by the page of window `source`.
    void listen_core(std::string source, std::string event, std::function<void()> fn);

    // Core listeners first, then every listening page (only `target`'s when given).
    void emit(const std::string& event, const std::string& payload_json, const std::string& source,
              const std::optional<std::string>& target);

    // "host:event.listen" / "unlisten" / "emit" from the page of window `label` (op without the
    // "event." prefix). An emitted event is delivered after the call's reply, so that a listener in
    // the same page runs after emit resolves.
    Reply service(const std::string& label, std::string_view op, const RawObject& args);

private:
    struct CoreListener {
        std::string source, event;
        std::function<void()> fn;
    };
    Deliver deliver_;
    Later later_;
    std::map<std::string, std::map<std::string, int>> listens_;  // label -> event -> listener count
    std::vector<CoreListener> core_;
    std::uint64_t next_id_ = 1;
};

// A text member of a call's arguments, or nullopt when absent or not a string.
std::optional<std::string> text_member(const RawObject& args, std::string_view key);

}  // namespace tolvany::services
