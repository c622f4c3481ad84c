#pragma once
// Start-up: the hand-off from the splash window to the main window, and the close-request
// clean-up. Written against a small window interface so it runs without a display in tests.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/application.hpp"

namespace tolvany {

// The clean-up run on every close request (the proxy-core table); set by the program.
void set_close_cleanup(std::function<void()> fn);

// Looks up the two windows (aborting when one is missing), registers the listeners and starts
// the five-second fallback. `fallback_delay` is five seconds except in tests.
void setup_app(AppHost& app, std::chrono::milliseconds fallback_delay = std::chrono::seconds(5));

void on_frontend_ready(WindowHandle& splash, WindowHandle& main);
void splash_fallback(WindowHandle& splash, WindowHandle& main);
void on_close_requested(const std::string& label);

}  // namespace tolvany
