#pragma once
// The window host's routing of a page call, without GTK: the access check, the host's own page
// services ("host:..."), the plugin table ("plugin:..."), then the program's command dispatcher.
// The GTK bridge builds a Caller for each request and hands the call here; tests do the same
// without a display. Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "host/services/event_service.hpp"
#include "host/services/window_service.hpp"
#include "core/call.hpp"

namespace tolvany::routing {

// Which of its window's keys a call carried: the key of the program's own pages, the key of the
// granted outside page the window shows, or none. Each is handed to one kind of top frame only.
enum class KeyKind { none, own, grant };

// Where a call came from.
struct Caller {
    WindowRef window;      // label and document of the window
    std::string page_uri;  // URI of the document the window shows (its top frame)
    std::string origin;    // origin the request itself names (a frame's), when known; else empty
    KeyKind key = KeyKind::none;
};

class Router {
public:
    // `commands` runs a call that names a command (the program's dispatcher, invoke_handler).
    Router(services::WindowOps& windows, services::EventHub& events, std::function<void(Call)> commands)
        : windows_(windows), events_(events), commands_(std::move(commands)) {}

    // One call message (the JSON envelope {cmd, callback, error, ...arguments}) whose byte-list
    // arguments may already sit beside the text (RawObject::put_bytes). Exactly one reply goes to
    // `sink`, now or later, from any thread.
    void route(RawObject message, const Caller& from, std::shared_ptr<ReplySink> sink);
    // As route, from the envelope's text ("invalid call message: ..." when it is not an object).
    void route_text(std::string text, const Caller& from, std::shared_ptr<ReplySink> sink);

    // Whether `cmd` from `from` passes the access check; the refusal text in *why when not.
    static bool admitted(const Caller& from, const std::string& cmd, std::string* why);

private:
    void host_service(Call call, std::string_view name);

    services::WindowOps& windows_;
    services::EventHub& events_;
    std::function<void(Call)> commands_;
};

}  // namespace tolvany::routing
