// Start-up hand-off and fallback, against recorded window operations.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "main/startup.hpp"

namespace tolvany {
namespace {

// The fallback logs from another thread while the test reads, so both sides take the mutex, and
// get hands out a copy that can be compared without it.
struct Log {
    std::mutex mu;
    std::vector<std::string> ops;
    void add(std::string s) {
        std::lock_guard l(mu);
        ops.push_back(std::move(s));
    }
    std::vector<std::string> get() {
        std::lock_guard l(mu);
        return ops;
    }
};

struct FakeWindow : WindowHandle {
    FakeWindow(std::string label, Log& log) : label(std::move(label)), log(log) {}
    std::string label;
    Log& log;
    bool open = true, visible = false, fail_query = false;
    // Tells whether the window was still open, so a second close is logged but returns false.
    bool close() override {
        log.add(label + ".close");
        bool was = open;
        open = false;
        return was;
    }
    bool show() override {
        log.add(label + ".show");
        visible = true;
        return open;
    }
    bool maximize() override {
        log.add(label + ".maximize");
        return open;
    }
    // An empty result plays a failed query, which is different from a window known to be hidden.
    std::optional<bool> is_visible() override {
        log.add(label + ".is_visible");
        if (fail_query) return std::nullopt;
        return visible;
    }
};

struct FakeApp : AppHost {
    // Declared ahead of the windows, as they are constructed with a reference to it.
    Log log;
    std::shared_ptr<FakeWindow> splash = std::make_shared<FakeWindow>("splashscreen", log);
    std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>("main", log);
    std::vector<std::tuple<std::string, std::string, std::function<void()>>> listeners;
    std::function<void(const std::string&)> close_fn;
    std::shared_ptr<WindowHandle> window(std::string_view l) override {
        if (l == "main") return main;
        if (l == "splashscreen") return splash;
        return nullptr;
    }
    void listen_from(std::string_view label, std::string event, std::function<void()> fn) override {
        listeners.emplace_back(std::string(label), std::move(event), std::move(fn));
    }
    void on_close_requested(std::function<void(const std::string&)> fn) override { close_fn = std::move(fn); }
    // Runs the matching callbacks on the calling thread before it returns, so whatever they log
    // directly can be checked on the next line.
    void emit(const std::string& source, const std::string& event) {
        for (auto& [l, e, fn] : listeners)
            if (l == source && e == event) fn();
    }
};

// Polls until pred holds; the limit only bounds a failure.
bool wait_for(const std::function<bool()>& pred) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last look, for a condition that came true during the final sleep.
    return pred();
}

TEST(StartupTest, ReadyEventHandsOverAndFallbackThenDoesNothing) {
    FakeApp app;
    // Long enough that the ready event on the next line always comes first, even on a loaded machine.
    setup_app(app, std::chrono::seconds(2));
    app.emit("main", "frontend-ready");
    EXPECT_EQ(app.log.get(), (std::vector<std::string>{"splashscreen.close", "main.show", "main.maximize"}));
    // The fourth entry is the fallback asking whether the main window is visible. It is, so
    // nothing may follow, and the extra 100 ms give a wrong second hand-over time to show up.
    ASSERT_TRUE(wait_for([&] { return app.log.get().size() == 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(app.log.get().back(), "main.is_visible");
    EXPECT_EQ(app.log.get().size(), 4u);
}

TEST(StartupTest, FallbackHandsOverWhenMainStaysHiddenOrTheQueryFails) {
    // In the first round the query answers "hidden", in the second it gives no answer; both must
    // lead to the same hand-over.
    for (bool fail_query : {false, true}) {
        FakeApp app;
        app.main->fail_query = fail_query;
        setup_app(app, std::chrono::milliseconds(50));
        ASSERT_TRUE(wait_for([&] { return app.log.get().size() == 4; }));
        EXPECT_EQ(app.log.get(), (std::vector<std::string>{"main.is_visible", "splashscreen.close", "main.show",
                                                            "main.maximize"}));
        // A late ready event hands over again; the failed close of the gone splash is ignored.
        app.emit("main", "frontend-ready");
        // Four entries from the fallback and three more from the event: close, show and maximize
        // again.
        EXPECT_EQ(app.log.get().size(), 7u);
        EXPECT_EQ(app.log.get().back(), "main.maximize");
    }
}

TEST(StartupTest, ReadyFromAnotherWindowIsIgnored) {
    FakeApp app;
    // An hour keeps the fallback out of this test, so an empty log can only mean that both events
    // were ignored.
    setup_app(app, std::chrono::hours(1));
    app.emit("previewWeb", "frontend-ready");
    app.emit("splashscreen", "frontend-ready");
    EXPECT_TRUE(app.log.get().empty());
}

TEST(StartupTest, CloseRequestRunsTheCleanUpAndSurvivesItsFailure) {
    FakeApp app;
    setup_app(app, std::chrono::hours(1));
    int runs = 0;
    // The clean-up throws on each run. If the exception got past close_fn, the test would fail at
    // the first call, before the second window's request is made.
    set_close_cleanup([&] {
        ++runs;
        throw std::runtime_error("clean-up failed");
    });
    // Calling an empty std::function would throw, so the test stops here if no handler was
    // registered.
    ASSERT_TRUE(app.close_fn);
    app.close_fn("previewWeb");
    app.close_fn("main");
    // The clean-up runs for a close request from either window, not just the main one.
    EXPECT_EQ(runs, 2);
    // The clean-up refers to the local runs counter, so it must be removed before this function
    // returns.
    set_close_cleanup(nullptr);
}

}  // namespace
}  // namespace tolvany
