// The window host on GTK 3 and WebKitGTK 4.1: the application, its windows and their web views.
// The calls and messages between page and core are in gtk_bridge.cpp, the page files in
// page_scheme.cpp; routing has no GTK (router.hpp).
#include "host/gtk_host.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "host/application.hpp"
#include "host/gtk_dialogs.hpp"
#include "host/services/access.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "platform/paths.hpp"

namespace tolvany::gtkhost {
namespace {

// Holds the default thread id, which equals no running thread's id, until set_main_thread stores
// the caller's. Up to then on_main answers false everywhere.
std::thread::id g_main_thread;

struct WindowSpec {
    const char* label;
    const char* path;  // on the page scheme
    int width, height;
    // A window with visible false still loads its page in create_window; it just stays off screen
    // until show_window. With the table below, the splash screen is what the user sees first while
    // "main" loads.
    bool visible, decorated;
};

// Created in this order before the set-up step.
constexpr WindowSpec kWindows[] = {
    {"main", "/", 1024, 768, false, true},
    {"splashscreen", "/splashscreen", 800, 600, true, false},
};

// Signal handlers get the window's id packed into their data pointer instead of a Win*. A handler
// that fires after the window is gone then finds nullptr through find_id and not freed memory. The
// round trip with key_id is exact as long as the id fits in a pointer.
gpointer id_key(std::uint64_t id) { return reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)); }
std::uint64_t key_id(gpointer p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

// A missing setting or one of another type counts as off: the string "true" does not turn the
// tools on.
bool debug_tools() {
    const auto* v = setting("debug.developer_tools");
    return v && v->is_boolean() && v->get<bool>();
}

// The web view's folders hold the session and local storage: private to the user.
void private_folder(const std::string& dir) {
    std::error_code ec;
    // create_directories leaves the mode of an existing folder alone and a new one gets the
    // umask's, so the chmod that follows sets 0700 in both cases. Only the last folder of the path
    // is changed, not its parents.
    std::filesystem::create_directories(dir, ec);
    ::chmod(dir.c_str(), 0700);
}

// Refers to a window by id alone, so it may outlive the window. Each call looks the id up again
// inside on_main_wait and answers false or nullopt once the window is gone. Ids are not reused, so
// a later window with the same label is not mistaken for this one.
class GtkWindowHandle final : public WindowHandle {
public:
    explicit GtkWindowHandle(std::uint64_t id) : id_(id) {}
    bool close() override {
        return on_main_wait<bool>([id = id_] {
            Win* w = g_host->find_id(id);
            return w ? g_host->request_close(w) : false;
        });
    }
    bool show() override {
        // The lambda copies id_ and does not capture this, so it does not depend on the handle
        // object.
        return on_main_wait<bool>([id = id_] {
            Win* w = g_host->find_id(id);
            if (!w) return false;
            g_host->show_window(w->label);
            return true;
        });
    }
    bool maximize() override {
        return on_main_wait<bool>([id = id_] {
            Win* w = g_host->find_id(id);
            if (!w) return false;
            gtk_window_maximize(w->window);
            return true;
        });
    }
    std::optional<bool> is_visible() override {
        // nullopt means the window no longer exists, false that it exists but is hidden. The
        // return type is spelled out because the two return statements have different types.
        return on_main_wait<std::optional<bool>>([id = id_]() -> std::optional<bool> {
            Win* w = g_host->find_id(id);
            if (!w) return std::nullopt;
            return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
        });
    }

private:
    std::uint64_t id_;
};

}  // namespace

// The signal handlers here are lambdas without captures, as a C callback must be, so they reach
// the host through this pointer. start_application sets it before build creates the first window.
GtkHost* g_host = nullptr;

// Only writes the reason to stderr; the window stays open and nothing is reloaded. If the window
// is already gone its label is printed as "?".
void report_web_process_end(Win& w) {
    g_signal_connect(w.view, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason why, gpointer data) {
                         Win* w = g_host->find_id(key_id(data));
                         const char* reason = why == WEBKIT_WEB_PROCESS_CRASHED                 ? "crashed"
                                              : why == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "exceeded its memory limit"
                                                                                                 : "was ended";
                         std::fprintf(stderr, "web-process-terminated: the web process of window %s %s\n",
                                      w ? w->label.c_str() : "?", reason);
                     }),
                     id_key(w.id));
}

bool on_main() { return std::this_thread::get_id() == g_main_thread; }
void set_main_thread() { g_main_thread = std::this_thread::get_id(); }

void post_main_fn(std::function<void()> fn) {
    // The function moves to the heap because it may run after this call has returned. The destroy
    // notify at the end frees it once it has run.
    auto* heap = new std::function<void()>(std::move(fn));
    // On the main thread, while the loop runs, GLib calls the function at once, before this
    // returns; from another thread it is queued for the loop. Callers must be ready for both
    // orders.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            // Keeping the source would run the same function again on the next turn of the loop.
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

GtkHost::GtkHost(bool automation, std::function<void(Call)> commands)
    : automation_(automation),
      events_([this](const std::string& label, const services::EventHub::Delivery& d) { deliver_event(label, d); },
              [](std::function<void()> fn) { post_main_fn(std::move(fn)); }),
      router_(*this, events_, std::move(commands)) {}

// ---- host port ----

std::optional<std::string> GtkHost::pick_folder() {
    FileDialogOptions o;
    o.directory = true;
    auto r = pick_files(o);
    // A cancelled dialog and an empty list both come back as nullopt, so front is only taken from
    // a list that has a path.
    if (!r || r->empty()) return std::nullopt;
    return r->front();
}

std::optional<std::vector<std::string>> GtkHost::pick_files(const FileDialogOptions& options) {
    // The main thread must not simply block here: its loop is what draws the dialog and delivers
    // the answer. Hence the nested loop on this side and the blocking wait, fed by post_main_fn,
    // on any other thread.
    if (on_main()) return gtkhost::run_file_dialog(options);
    return gtkhost::wait_file_dialog(options, post_main_fn);
}

void GtkHost::emit_event(const std::string& event, const std::string& payload_json,
                         const std::optional<std::string>& target) {
    // Everything is captured by value, since the caller's strings may be gone by the time the main
    // thread gets to this.
    post_main_fn([this, event, payload_json, target] { events_.emit(event, payload_json, "", target); });
}

void GtkHost::listen_from(std::string_view label, std::string event, std::function<void()> fn) {
    events_.listen_core(std::string(label), std::move(event), std::move(fn));
}

// nullptr when no window has this label now; otherwise the handle keeps the id and not the Win,
// which the host goes on owning.
std::shared_ptr<WindowHandle> GtkHost::window(std::string_view label) {
    Win* w = find(label);
    if (!w) return nullptr;
    return std::make_shared<GtkWindowHandle>(w->id);
}

// ---- windows ----

Win* GtkHost::find(std::string_view label) {
    // Each Win sits behind its own unique_ptr, so the returned pointer survives growth of wins_.
    // It is valid only until window_destroyed removes the entry.
    for (auto& w : wins_)
        if (w->label == label) return w.get();
    return nullptr;
}

Win* GtkHost::find_id(std::uint64_t id) {
    for (auto& w : wins_)
        if (w->id == id) return w.get();
    return nullptr;
}

Win* GtkHost::find_view(WebKitWebView* v) {
    for (auto& w : wins_)
        if (w->view == v) return w.get();
    return nullptr;
}

void GtkHost::close_window(std::string_view label) {
    if (Win* w = find(label)) request_close(w);
}

void GtkHost::show_window(std::string_view label) {
    if (Win* w = find(label)) {
        // show_all also covers the children, then present raises the window and asks for focus,
        // which matters when it was already shown but behind others.
        gtk_widget_show_all(GTK_WIDGET(w->window));
        gtk_window_present(w->window);
    }
}

void GtkHost::hide_window(std::string_view label) {
    // Hiding keeps the Win, its page and its listeners, and a hidden window still counts as open
    // when window_destroyed decides whether to quit.
    if (Win* w = find(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

void GtkHost::focus_window(std::string_view label) {
    if (Win* w = find(label)) gtk_window_present(w->window);
}

bool GtkHost::window_visible(std::string_view label) {
    Win* w = find(label);
    return w && gtk_widget_get_visible(GTK_WIDGET(w->window));
}

void GtkHost::center_window(std::string_view label) {
    Win* t = find(label);
    if (!t) return;
    GtkWidget* wid = GTK_WIDGET(t->window);
    GdkDisplay* d = gtk_widget_get_display(wid);
    // A window that is not realized yet has no GdkWindow, so the primary monitor stands in. A
    // display may name no primary monitor, in which case the first one is used, and with no
    // monitor at all the window stays where it is.
    GdkMonitor* m = gtk_widget_get_window(wid) ? gdk_display_get_monitor_at_window(d, gtk_widget_get_window(wid))
                                               : gdk_display_get_primary_monitor(d);
    if (!m) m = gdk_display_get_monitor(d, 0);
    if (!m) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(m, &area);
    int ww = 0, wh = 0;
    gtk_window_get_size(t->window, &ww, &wh);
    // The work area's own origin is added because it need not be 0,0. With an area of 1920x1040 at
    // 0,27 and a window of 1024x768, x is 0 + 896 / 2 = 448 and y is 27 + 272 / 2 = 163.
    gtk_window_move(t->window, area.x + (area.width - ww) / 2, area.y + (area.height - wh) / 2);
}

bool GtkHost::request_close(Win* w) {
    // Same road as the window manager's close button: delete-event, then destroy.
    gboolean stop = FALSE;
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    // Runs the handler connected in create_window, which calls close_fn, and then any other. A
    // handler that returns TRUE sets stop and keeps the window.
    g_signal_emit_by_name(w->window, "delete-event", ev, &stop);
    gdk_event_free(ev);
    // Destroying fires the "destroy" handler, which calls window_destroyed and frees the Win. w
    // must not be used after this line.
    if (!stop) gtk_widget_destroy(GTK_WIDGET(w->window));
    // True says that the request was made, also when a handler stopped the close.
    return true;
}

void GtkHost::window_destroyed(Win* w) {
    // The listeners and the document entry are keyed by label, and the label lives in the Win, so
    // both go before the erase below frees it.
    events_.reset(w->label);
    {
        std::lock_guard lock(docs_mu_);
        docs_.erase(w->label);
    }
    wins_.erase(std::remove_if(wins_.begin(), wins_.end(), [w](const auto& p) { return p.get() == w; }), wins_.end());
    // The loop ends with the last window, hidden ones included: closing the splash screen while
    // "main" is still hidden does not end the program.
    if (wins_.empty()) gtk_main_quit();
}

// Runs for each committed load, a reload included. The new number is what tells the documents of
// one window apart: if "main" goes from document 3 to 4, document_current("main", 3) turns false.
void GtkHost::document_committed(Win* w, const char* uri) {
    w->committed_uri = uri ? uri : "";
    w->document = next_document_++;
    // A new document starts without listeners and messages; the old one's must not carry over.
    events_.reset(w->label);
    w->outbox.clear();
    w->pull_signalled = false;
    // docs_ repeats the current document number per label under its own mutex, so document_current
    // can answer without touching wins_ or a Win.
    std::lock_guard lock(docs_mu_);
    docs_[w->label] = w->document;
}

bool GtkHost::document_current(const std::string& label, std::uint64_t doc) {
    std::lock_guard lock(docs_mu_);
    auto it = docs_.find(label);
    // False as well for a label without an entry, which is the case before the first commit and
    // after the window is destroyed.
    return it != docs_.end() && it->second == doc;
}

Win* GtkHost::create_window(const char* label, const char* path, int width, int height, bool visible,
                            bool decorated) {
    auto w = std::make_unique<Win>();
    // Ids only count up, which is what lets handles and signal data treat an id not found as a
    // closed window.
    w->id = next_id_++;
    w->label = label;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    std::string title = setting_text("app.product_name", "Tolvany");
    gtk_window_set_title(w->window, title.c_str());
    gtk_window_set_default_size(w->window, width, height);
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w->window, decorated);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
    gtk_widget_set_name(GTK_WIDGET(w->window), label);
    gtk_window_set_role(w->window, label);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    // The bridge goes on the content manager before the view exists, because a view takes its
    // manager only at construction.
    attach_bridge(*w, ucm);
    // The program's own windows play media without a gesture.
    WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
    // These properties can only be set at construction, hence g_object_new and not a setter later.
    // The view keeps its own references to the policies and the manager, so the two unrefs below
    // give up just ours.
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm,
                                           "website-policies", policies, "is-controlled-by-automation",
                                           automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(policies);
    g_object_unref(ucm);
    bool debug = debug_tools();
    WebKitSettings* ws = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(ws, debug ? TRUE : FALSE);
    webkit_settings_set_javascript_can_access_clipboard(ws, TRUE);
    webkit_settings_set_enable_html5_local_storage(ws, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(ws, FALSE);
    webkit_settings_set_enable_media_stream(ws, TRUE);
    // The container takes over the view's floating reference, so the view goes when the window is
    // destroyed.
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
    report_web_process_end(*w);
    gpointer key = id_key(w->id);

    // Returning TRUE suppresses the web view's menu. With the developer tools on the menu stays,
    // as it holds the entry for the inspector.
    if (!debug)
        g_signal_connect(w->view, "context-menu",
                         G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer)
                                        -> gboolean { return TRUE; }),
                         nullptr);
    // Audio capture (the voice recorder) for the program's own pages only; nothing else is granted.
    g_signal_connect(w->view, "permission-request",
                     G_CALLBACK(+[](WebKitWebView*, WebKitPermissionRequest* req, gpointer data) -> gboolean {
                         Win* w = g_host->find_id(key_id(data));
                         bool grant = false;
                         // A request of another kind, or one from a window that is gone, leaves
                         // grant false and is denied.
                         if (w && WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(req)) {
                             auto* m = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(req);
                             // The decision rests on the address of the committed document. Screen
                             // capture is passed together with the camera as video.
                             grant = access::grants_capture(w->committed_uri,
                                                            webkit_user_media_permission_is_for_audio_device(m),
                                                            webkit_user_media_permission_is_for_video_device(m) ||
                                                                webkit_user_media_permission_is_for_display_device(m));
                         }
                         if (grant)
                             webkit_permission_request_allow(req);
                         else
                             webkit_permission_request_deny(req);
                         // TRUE tells WebKit that the request has been answered; both branches
                         // above have done so.
                         return TRUE;
                     }),
                     key);

    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         Win* w = g_host->find_id(key_id(data));
                         // Runs while the window is still in wins_, so close_fn can still look it
                         // up by its label.
                         if (w && g_host->close_fn()) g_host->close_fn()(w->label);
                         // FALSE lets the close go on: GTK then destroys the window itself for the
                         // close button, and request_close reads it as stop.
                         return FALSE;
                     }),
                     key);
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         // window_destroyed removes the Win, so a repeated "destroy" for the same
                         // id finds nothing and does nothing.
                         if (Win* w = g_host->find_id(key_id(data))) g_host->window_destroyed(w);
                     }),
                     key);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
                         // Before the commit the old document is still the current one, and its
                         // listeners and outbox must stay until then.
                         if (ev != WEBKIT_LOAD_COMMITTED) return;
                         if (Win* w = g_host->find_id(key_id(data))) g_host->document_committed(w, webkit_web_view_get_uri(v));
                     }),
                     key);

    // The path brings its own leading slash: "/splashscreen" gives "localhost/splashscreen" after
    // the scheme.
    std::string url = fmt::format("{}://localhost{}", kScheme, path);
    webkit_web_view_load_uri(w->view, url.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (visible) gtk_widget_show_all(GTK_WIDGET(w->window));
    Win* raw = w.get();
    // From here on the lookups, and with them the signal handlers, can find this window. The load
    // started above is reported later by the main loop, so its commit is not missed.
    wins_.push_back(std::move(w));
    return raw;
}

void GtkHost::build() {
    std::string data = platform::app_data_dir(app_identifier()) + "/webview";
    std::string cache = platform::app_cache_dir(app_identifier()) + "/webview";
    private_folder(data);
    private_folder(cache);
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    ctx_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    // The scheme has to be known to the context before the first window loads a page from it, so
    // the windows are created at the end of build.
    webkit_web_context_register_uri_scheme(ctx_, kScheme, serve_page_request, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
    // Marks the pages as coming from a secure origin, which web features such as microphone access
    // ask for.
    webkit_security_manager_register_uri_scheme_as_secure(sec, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, kScheme);
    if (automation_) {
        webkit_web_context_set_automation_allowed(ctx_, TRUE);
        g_signal_connect(ctx_, "automation-started", G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer) {
                             WebKitApplicationInfo* info = webkit_application_info_new();
                             webkit_application_info_set_name(info, "Tolvany");
                             webkit_application_info_set_version(info, 0, 0, 3);
                             webkit_automation_session_set_application_info(s, info);
                             webkit_application_info_unref(info);
                             // WebKit asks for the view to drive, and it must be one built as
                             // controlled by automation; create_window sets that property from the
                             // same automation_ flag.
                             g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                                  return g_host->automation_view();
                                              }),
                                              nullptr);
                         }),
                         nullptr);
    }
    for (const auto& win : kWindows)
        create_window(win.label, win.path, win.width, win.height, win.visible, win.decorated);
}

// Blocks until window_destroyed has removed the last window and calls gtk_main_quit.
int GtkHost::run() {
    gtk_main();
    return 0;
}

}  // namespace tolvany::gtkhost

namespace tolvany {

int start_application(int argc, char** argv, const AppWiring& wiring) {
    bool automation = false;
    // Scans the arguments before gtk_init_check, which may take out the ones it knows and change
    // argc. Only the exact word counts.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    // Has to come first on this thread, as on_main compares against it and pick_files picks its
    // way of waiting by the answer.
    gtkhost::set_main_thread();
    // The page's script heap is collected by full collections only. With generational collection
    // the web process's script engine promotes what is alive at each young collection and seldom
    // runs a full one, so the garbage of a live's room events (a few MB a minute) stays resident
    // for the whole live; full collections keep the heap at what the page holds. Set before GTK and
    // WebKit start, so that the web process inherits it; a value set by the user is kept.
    ::setenv("JSC_useGenerationalGC", "0", 0);
    // Unlike gtk_init, this returns when no display can be opened, so the reason can be printed
    // and 1 returned.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = std::getenv("DISPLAY");
        std::fprintf(stderr, "Tolvany cannot start: no display could be opened (DISPLAY=%s). "
                     "Run it in a graphical session.\n", display && *display ? display : "unset");
        return 1;
    }
    settings();
    // Static, so g_host and the pointer given to set_host stay valid after this function returns.
    // It is built here and not at load time, after GTK has started.
    static gtkhost::GtkHost app(automation, wiring.commands);
    gtkhost::g_host = &app;
    set_host(&app);
    app.build();
    // The windows exist by now but the loop has not started, so the set-up step can look them up
    // by label before any page has committed.
    if (wiring.setup) wiring.setup(app);
    return app.run();
}

}  // namespace tolvany
