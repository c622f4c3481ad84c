/*
 * Carries out one window operation: it settles which window is meant, the caller's or the one
 * named by label, then compares op with the known names and calls the matching WindowOps method.
 * Queries answer with a value, actions with null.
 */
#include "host/services/window_service.hpp"

#include <fmt/format.h>

#include "host/services/event_service.hpp"
#include "core/reply.hpp"

namespace tolvany::services {

Reply window_service(WindowOps& windows, const std::string& caller, std::string_view op, const RawObject& args) {
    // Answered before any window look-up, so a label argument is ignored and the host need not
    // know the caller's window.
    if (op == "label") return Reply::value(json_string(caller));
    std::string t = caller;
    if (auto label = text_member(args, "label")) {
        if (!windows.has_window(*label)) return Reply::error(fmt::format("window not found: {}", *label));
        t = *label;
    }
    if (!windows.has_window(t)) return Reply::error(fmt::format("window not found: {}", t));
    if (op == "close") {
        windows.close_window(t);
        return Reply::null();
    }
    if (op == "show") {
        windows.show_window(t);
        return Reply::null();
    }
    if (op == "hide") {
        windows.hide_window(t);
        return Reply::null();
    }
    if (op == "focus") {
        windows.focus_window(t);
        return Reply::null();
    }
    if (op == "is_visible") return Reply::value(windows.window_visible(t) ? "true" : "false");
    if (op == "center") {
        windows.center_window(t);
        return Reply::null();
    }
    return Reply::error(fmt::format("window operation {} is not available to pages", op));
}

}  // namespace tolvany::services
