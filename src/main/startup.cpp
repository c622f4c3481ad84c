/*
 * Swaps the splash window for the main one and runs a clean-up when a window is asked to close.
 * setup_app registers a frontend-ready listener and a delayed fallback, so that whichever comes
 * first makes the swap. The clean-up sits in a mutex-guarded global and is looked up anew on each
 * close request.
 */
#include "main/startup.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/runtime.hpp"

namespace tolvany {
namespace {

std::mutex g_cleanup_mu;
std::function<void()> g_cleanup;

void hand_off(WindowHandle& splash, WindowHandle& main) {
    // Each step's failure is ignored; the next still runs.
    (void)splash.close();
    (void)main.show();
    (void)main.maximize();
}

}  // namespace

void set_close_cleanup(std::function<void()> fn) {
    std::lock_guard lock(g_cleanup_mu);
    g_cleanup = std::move(fn);
}

void on_frontend_ready(WindowHandle& splash, WindowHandle& main) { hand_off(splash, main); }

void splash_fallback(WindowHandle& splash, WindowHandle& main) {
    // A visibility query that fails counts as not visible, so the swap is still tried.
    auto visible = main.is_visible();
    if (visible && *visible) return;
    hand_off(splash, main);
}

void on_close_requested(const std::string&) {
    std::function<void()> fn;
    {
        std::lock_guard lock(g_cleanup_mu);
        // Copied so that the callback runs without the lock and may itself call set_close_cleanup.
        fn = g_cleanup;
    }
    if (!fn) return;
    try {
        fn();
    } catch (...) {
        // A failed clean-up never stops the close.
    }
}

void setup_app(AppHost& app, std::chrono::milliseconds fallback_delay) {
    auto splash = app.window("splashscreen");
    auto main = app.window("main");
    if (!splash || !main) {
        std::fprintf(stderr, "fatal: the configured windows \"splashscreen\" and \"main\" must exist\n");
        std::abort();
    }
    app.listen_from("main", "frontend-ready", [splash, main] { on_frontend_ready(*splash, *main); });
    rt::spawn_after(fallback_delay, [splash, main] { splash_fallback(*splash, *main); });
    app.on_close_requested([](const std::string& label) { on_close_requested(label); });
}

}  // namespace tolvany
