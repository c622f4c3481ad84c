#pragma once
// Start-up: the hand-off from the splash window to the main window, and the close-request
// clean-up. Written against a small window interface so it runs without a display in tests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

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

// The clean-up run on every close request (the proxy-core table); set by the program.
void set_close_cleanup(std::function<void()> fn);

// Looks up the two windows (aborting when one is missing), registers the listeners and starts
// the five-second fallback. `fallback_delay` is five seconds except in tests.
void setup_app(AppHost& app, std::chrono::milliseconds fallback_delay = std::chrono::seconds(5));

void on_frontend_ready(WindowHandle& splash, WindowHandle& main);
void splash_fallback(WindowHandle& splash, WindowHandle& main);
void on_close_requested(const std::string& label);

}  // namespace tolvany
