#pragma once
// Window services ("host:window.*") over the host's windows. No GTK: the window host implements
// WindowOps. Main thread only.
#include <string>
#include <string_view>

#include "core/call.hpp"

namespace tolvany::services {

class WindowOps {
public:
    virtual ~WindowOps() = default;
    virtual bool has_window(std::string_view label) = 0;
    // Same road as the window manager's close button (the close request runs first).
    virtual void close_window(std::string_view label) = 0;
    virtual void show_window(std::string_view label) = 0;
    virtual void hide_window(std::string_view label) = 0;
    virtual void focus_window(std::string_view label) = 0;
    virtual void center_window(std::string_view label) = 0;
    virtual bool window_visible(std::string_view label) = 0;
};

// `op` is the name after "window.": label, close, show, hide, focus, is_visible, center. The
// window is the caller's unless the arguments name another by `label`.
Reply window_service(WindowOps& windows, const std::string& caller, std::string_view op, const RawObject& args);

}  // namespace tolvany::services
