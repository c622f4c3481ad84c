/*
 * Counts listeners by window label and event name, and turns each emit into at most one delivery
 * per listening window. Pages come in through service, which puts an emit off with later_, while a
 * direct call of emit delivers at once. Counts that reach zero are erased, so an entry in the
 * table means that at least one listener remains.
 */
#include "host/services/event_service.hpp"

#include <nlohmann/json.hpp>

namespace tolvany::services {

std::optional<std::string> text_member(const RawObject& args, std::string_view key) {
    auto raw = args.find(key);
    if (!raw) return std::nullopt;
    auto j = nlohmann::json::parse(*raw, nullptr, false);
    if (!j.is_string()) return std::nullopt;
    return j.get<std::string>();
}

void EventHub::unlisten(const std::string& label, const std::string& event) {
    auto w = listens_.find(label);
    if (w == listens_.end()) return;
    // After two listens the first unlisten leaves a count of 1 and the entry stays; the second
    // removes it. An unlisten without a matching listen changes nothing.
    if (auto it = w->second.find(event); it != w->second.end() && --it->second <= 0) w->second.erase(it);
    if (w->second.empty()) listens_.erase(w);
}

bool EventHub::listens(const std::string& label, const std::string& event) const {
    auto w = listens_.find(label);
    return w != listens_.end() && w->second.count(event) > 0;
}

void EventHub::listen_core(std::string source, std::string event, std::function<void()> fn) {
    core_.push_back({std::move(source), std::move(event), std::move(fn)});
}

void EventHub::emit(const std::string& event, const std::string& payload_json, const std::string& source,
                    const std::optional<std::string>& target) {
    // These run whatever the target is. A callback must not call listen_core, since growing core_
    // would invalidate this loop.
    for (auto& l : core_)
        if (l.event == event && l.source == source) l.fn();
    // An empty payload becomes "null" so that the delivery carries valid JSON. The id is used up
    // even when no page listens.
    Delivery d{event, payload_json.empty() ? "null" : payload_json, source, next_id_++};
    // Labels first: a delivery may change the listener table.
    std::vector<std::string> to;
    for (const auto& [label, events] : listens_) {
        if (target && label != *target) continue;
        if (events.count(event)) to.push_back(label);
    }
    for (const auto& label : to) deliver_(label, d);
}

Reply EventHub::service(const std::string& label, std::string_view op, const RawObject& args) {
    auto ev = text_member(args, "event");
    if (op == "listen" || op == "unlisten") {
        if (!ev) return Reply::error("event name missing");
        if (op == "listen")
            listen(label, *ev);
        else
            unlisten(label, *ev);
        return Reply::null();
    }
    if (op == "emit") {
        if (!ev) return Reply::error("event name missing");
        std::string payload(args.find("payload").value_or("null"));
        auto target = text_member(args, "target");
        // The job runs after args and label may be gone, so it holds its own copies. It also holds
        // this, so the hub must outlive queued jobs.
        later_([this, ev = *ev, payload = std::move(payload), label, target] { emit(ev, payload, label, target); });
        return Reply::null();
    }
    return Reply::error(std::string("service event.") + std::string(op) + " not found");
}

}  // namespace tolvany::services
