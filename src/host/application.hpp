#pragma once
// The window host as the program sees it: builds the application (windows, page scheme, call
// bridge, events), runs the program's set-up step and the main loop, and returns when the last
// window has closed. The window interfaces here let start-up run without a display in tests.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/call.hpp"

namespace tolvany {

// Operations on one window. Each reports failure (false / nullopt) instead of throwing; may be
// called from any thread (the host hands them to the main loop).
class WindowHandle {
public:
    virtual ~WindowHandle() = default;
    virtual bool close() = 0;
    virtual bool show() = 0;
    virtual bool maximize() = 0;
    virtual std::optional<bool> is_visible() = 0;
};

class AppHost {
public:
    virtual ~AppHost() = default;
    virtual std::shared_ptr<WindowHandle> window(std::string_view label) = 0;
    // Core listener for an application event emitted by the page of window `label`.
    virtual void listen_from(std::string_view label, std::string event, std::function<void()> fn) = 0;
    // One listener for the close request of every window; it runs before the close proceeds.
    virtual void on_close_requested(std::function<void(const std::string& label)> fn) = 0;
};

// What the program hands the window host.
struct AppWiring {
    std::function<void(Call)> commands;     // runs a page call that names a command (the dispatcher)
    std::function<void(AppHost&)> setup;    // runs once, when the windows exist
};

// Returns the exit status: 1 when no display can be opened.
int start_application(int argc, char** argv, const AppWiring& wiring);

}  // namespace tolvany
