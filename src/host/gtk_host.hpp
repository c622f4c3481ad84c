#pragma once
// Internals shared by the GTK host's files: the windows, the main-loop helpers and the parts the
// bridge, the page scheme and the windows file give each other. Main thread unless said otherwise.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/router.hpp"
#include "host/services/event_service.hpp"
#include "host/services/window_service.hpp"
#include "core/host_port.hpp"
#include "host/application.hpp"

namespace tolvany::gtkhost {

inline constexpr const char* kScheme = "app";
// Requests under this path of the page scheme are the bridge's, never page files.
inline constexpr std::string_view kBridgePrefix = "/__tolvany/";

bool on_main();
void set_main_thread();
// Runs fn on the main loop (from any thread; jobs run in the order posted).
void post_main_fn(std::function<void()> fn);

// Runs fn on the main thread and waits for its result (directly when already there).
template <class T>
T on_main_wait(std::function<T()> fn) {
    if (on_main()) return fn();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto fut = task->get_future();
    post_main_fn([task] { (*task)(); });
    return fut.get();
}

// One message waiting for a page of the program: an event or a channel message.
struct Outgoing {
    enum Kind : std::uint8_t { event = 1, text = 2, binary = 3 };
    Kind kind;
    std::uint64_t channel;  // 0 for events
    std::string data;       // event: JSON text [event, payload, source, id]
};

struct Win {
    std::uint64_t id = 0;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // URI of the document now shown: set when a load commits. The view's own URI already names the
    // target of a load still under way, while the old document can still post messages.
    std::string committed_uri;
    std::uint64_t document = 0;  // counts committed loads
    std::string key;             // handed to the top frame of the program's own pages only
    std::string grant_key;       // handed to the top frame of a granted outside page only
    std::deque<Outgoing> outbox;  // for the current document, fetched by the page
    bool pull_signalled = false;  // the page has been told to fetch and has not yet
};

class GtkHost final : public HostPort, public AppHost, public services::WindowOps {
public:
    GtkHost(bool automation, std::function<void(Call)> commands);

    void build();
    int run();

    // --- HostPort ---
    std::optional<std::string> pick_folder() override;
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions& options) override;
    void emit_event(const std::string& event, const std::string& payload_json,
                    const std::optional<std::string>& target) override;
    void post_main(std::function<void()> fn) override { post_main_fn(std::move(fn)); }
    std::shared_ptr<PageChannel> channel(const WindowRef& page, std::uint64_t id) override;
    std::optional<std::string> open_external_window(const ExternalWindow& window) override;  // gtk_preview.cpp

    // --- AppHost ---
    std::shared_ptr<WindowHandle> window(std::string_view label) override;
    void listen_from(std::string_view label, std::string event, std::function<void()> fn) override;
    void on_close_requested(std::function<void(const std::string&)> fn) override { close_fn_ = std::move(fn); }

    // --- WindowOps ---
    bool has_window(std::string_view label) override { return find(label) != nullptr; }
    void close_window(std::string_view label) override;
    void show_window(std::string_view label) override;
    void hide_window(std::string_view label) override;
    void focus_window(std::string_view label) override;
    void center_window(std::string_view label) override;
    bool window_visible(std::string_view label) override;

    // --- main thread ---
    Win* find(std::string_view label);
    Win* find_id(std::uint64_t id);
    Win* find_view(WebKitWebView* v);
    bool request_close(Win* w);
    void window_destroyed(Win* w);
    void document_committed(Win* w, const char* uri);
    // Hands a message to the current document of `w` (queued for the page to fetch).
    void send_to_page(Win& w, Outgoing message);
    // Whether the document `doc` is still the one shown by window `label` (any thread).
    bool document_current(const std::string& label, std::uint64_t doc);

    routing::Router& router() { return router_; }
    WebKitWebContext* context() { return ctx_; }
    const std::function<void(const std::string&)>& close_fn() const { return close_fn_; }
    WebKitWebView* automation_view() { return find("main") ? find("main")->view : nullptr; }

private:
    Win* create_window(const char* label, const char* path, int width, int height, bool visible, bool decorated);
    void deliver_event(const std::string& label, const services::EventHub::Delivery& d);

    bool automation_;
    WebKitWebContext* ctx_ = nullptr;
    std::vector<std::unique_ptr<Win>> wins_;
    std::function<void(const std::string&)> close_fn_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_document_ = 1;
    services::EventHub events_;
    routing::Router router_;
    // label -> document now shown, readable from any thread
    mutable std::mutex docs_mu_;
    std::map<std::string, std::uint64_t, std::less<>> docs_;
};

extern GtkHost* g_host;

// --- bridge (gtk_bridge.cpp) ---
// Per-window set-up: the key scripts for the top frame of the program's pages and of a granted page.
void attach_bridge(Win& w, WebKitUserContentManager* ucm);
// A fresh random key (48 hexadecimal digits).
std::string new_key();
// Answers a request under kBridgePrefix (a call, or the fetch of queued messages).
void serve_bridge_request(WebKitURISchemeRequest* request, std::string_view path);
// Whether a URI is one of the program's own pages (the page scheme).
bool own_page(std::string_view uri);

// --- page scheme (page_scheme.cpp) ---
void serve_page_request(WebKitURISchemeRequest* request, gpointer);

// Writes a line to standard error when the web process of `w`'s view ends without being asked
// (a crash, a trap, the memory limit): nothing else would tell, and the view stays blank.
void report_web_process_end(Win& w);

// --- icon (icon.cpp) ---
GdkPixbuf* make_icon();

}  // namespace tolvany::gtkhost
