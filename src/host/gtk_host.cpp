// The window host on GTK 3 and WebKitGTK 4.1: windows, the app:// page scheme, the call bridge,
// the access list, application events and the page services.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <csignal>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/proxy_commands.hpp"
#include "core/host_port.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "host/application.hpp"
#include "host/gtk_dialogs.hpp"
#include "host/services/access.hpp"
#include "host/services/services.hpp"
#include "main/commands.hpp"
#include "main/startup.hpp"
#include "platform/paths.hpp"

namespace tolvany::pagefiles {
std::span<const File> embedded();
}

namespace tolvany {
namespace {

constexpr const char* kScheme = "app";
constexpr const char* kHandler = "tolvany";

struct WindowSpec {
    const char* label;
    const char* path;  // on the page scheme
    int width, height;
    bool visible, decorated;
};

// Created in this order before the set-up step.
constexpr WindowSpec kWindows[] = {
    {"main", "/", 1024, 768, false, true},
    {"splashscreen", "/splashscreen", 800, 600, true, false},
};

struct Win {
    std::uint64_t id = 0;
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    // URI of the document now shown: set when a load commits. The view's own URI already names the
    // target of a load still under way, while the old document can still post messages.
    std::string committed_uri;
    std::map<std::string, int> listens;  // events the current document listens to (count of listeners)
};

class GtkHost;
GtkHost* g_host = nullptr;
std::thread::id g_main_thread;

bool on_main() { return std::this_thread::get_id() == g_main_thread; }

// Runs fn on the main loop.
void post_main_fn(std::function<void()> fn) {
    auto* heap = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// Runs fn on the main thread and waits for its result (directly when already there).
template <class T>
T on_main_wait(std::function<T()> fn) {
    if (on_main()) return fn();
    auto task = std::make_shared<std::packaged_task<T()>>(std::move(fn));
    auto fut = task->get_future();
    post_main_fn([task] { (*task)(); });
    return fut.get();
}

class GtkHost final : public HostPort, public AppHost {
public:
    explicit GtkHost(bool automation) : automation_(automation) {}

    void build();
    int run();

    // --- HostPort ---
    std::optional<std::string> pick_folder() override {
        FileDialogOptions o;
        o.directory = true;
        auto r = pick_files(o);
        if (!r || r->empty()) return std::nullopt;
        return r->front();
    }
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions& options) override {
        if (on_main()) return gtkhost::run_file_dialog(options);
        return gtkhost::wait_file_dialog(options, post_main_fn);
    }
    void emit_event(const std::string& event, const std::string& payload_json,
                    const std::optional<std::string>& target) override {
        post_main_fn([this, event, payload_json, target] { dispatch_event(event, payload_json, "", target); });
    }
    void post_main(std::function<void()> fn) override { post_main_fn(std::move(fn)); }

    // --- AppHost ---
    std::shared_ptr<WindowHandle> window(std::string_view label) override;
    void listen_from(std::string_view label, std::string event, std::function<void()> fn) override {
        core_listeners_.push_back({std::string(label), std::move(event), std::move(fn)});
    }
    void on_close_requested(std::function<void(const std::string&)> fn) override { close_fn_ = std::move(fn); }

    // --- main thread ---
    Win* find(std::string_view label) {
        for (auto& w : wins_)
            if (w->label == label) return w.get();
        return nullptr;
    }
    Win* find_id(std::uint64_t id) {
        for (auto& w : wins_)
            if (w->id == id) return w.get();
        return nullptr;
    }
    Win* find_view(WebKitWebView* v) {
        for (auto& w : wins_)
            if (w->view == v) return w.get();
        return nullptr;
    }
    void dispatch_event(const std::string& event, const std::string& payload_json, const std::string& source,
                        const std::optional<std::string>& target);
    void handle_message(Win* w, const std::string& text, WebKitScriptMessageReply* reply);
    Reply builtin_service(Win* w, const std::string& name, const RawObject& args, bool* handled);
    Win* create_window(const WindowSpec& win);
    void window_destroyed(Win* w);
    bool request_close(Win* w);

    WebKitWebContext* ctx_ = nullptr;
    const std::function<void(const std::string&)>& close_fn() const { return close_fn_; }
    WebKitWebView* automation_view() { return find("main") ? find("main")->view : nullptr; }

private:
    struct CoreListener {
        std::string label, event;
        std::function<void()> fn;
    };
    bool automation_;
    std::vector<std::unique_ptr<Win>> wins_;
    std::vector<CoreListener> core_listeners_;
    std::function<void(const std::string&)> close_fn_;
    std::uint64_t next_id_ = 1;
    std::uint64_t next_event_ = 1;
};

// ---- replies ----

// Delivers one reply to the page through the message's reply handle, on the main thread.
class BridgeSink final : public ReplySink {
public:
    explicit BridgeSink(WebKitScriptMessageReply* r) : reply_(webkit_script_message_reply_ref(r)) {}
    ~BridgeSink() override {
        if (auto* r = reply_.exchange(nullptr)) {
            // Never answered (cannot happen through the dispatcher); release on the main thread.
            post_main_fn([r] {
                webkit_script_message_reply_return_error_message(r, "no reply");
                webkit_script_message_reply_unref(r);
            });
        }
    }
    void deliver(Reply rep) override {
        auto* r = reply_.exchange(nullptr);
        if (!r) return;
        auto text = std::make_shared<std::string>();
        if (rep.ok) {
            text->reserve(rep.payload.size() + 16);
            *text = "{\"ok\":true,\"v\":";
            *text += rep.payload;
            *text += '}';
        } else {
            *text = "{\"ok\":false,\"v\":" + json_string(rep.payload) + "}";
        }
        // The answer travels as one JSON text that the page parses: far cheaper across the process
        // boundary than a structured value with millions of elements.
        post_main_fn([r, text] {
            static JSCContext* ctx = jsc_context_new();  // main thread only
            GBytes* bytes = g_bytes_new_static(text->data(), text->size());
            JSCValue* v = jsc_value_new_string_from_bytes(ctx, bytes);
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            g_bytes_unref(bytes);
            webkit_script_message_reply_unref(r);
        });
    }

private:
    std::atomic<WebKitScriptMessageReply*> reply_;
};

// ---- window handles ----

class GtkWindowHandle final : public WindowHandle {
public:
    explicit GtkWindowHandle(std::uint64_t id) : id_(id) {}
    bool close() override {
        return on_main_wait<bool>([id = id_] {
            Win* w = g_host->find_id(id);
            if (!w) return false;
            return g_host->request_close(w);
        });
    }
    bool show() override {
        return on_main_wait<bool>([id = id_] {
            Win* w = g_host->find_id(id);
            if (!w) return false;
            gtk_widget_show_all(GTK_WIDGET(w->window));
            gtk_window_present(w->window);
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
        return on_main_wait<std::optional<bool>>([id = id_]() -> std::optional<bool> {
            Win* w = g_host->find_id(id);
            if (!w) return std::nullopt;
            return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w->window)));
        });
    }

private:
    std::uint64_t id_;
};

std::shared_ptr<WindowHandle> GtkHost::window(std::string_view label) {
    Win* w = find(label);
    if (!w) return nullptr;
    return std::make_shared<GtkWindowHandle>(w->id);
}

// ---- page scheme ----

// The embedded files, or (for development and tests) the files of the folder $TOLVANY_PAGE_DIR.
std::span<const pagefiles::File> page_files() {
    static std::vector<std::string> storage;
    static std::vector<pagefiles::File> files;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        if (const char* dir = std::getenv("TOLVANY_PAGE_DIR"); dir && *dir) {
            namespace fs = std::filesystem;
            std::error_code ec;
            std::vector<std::pair<std::string, std::string>> found;
            for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (!it->is_regular_file()) continue;
                std::ifstream in(it->path(), std::ios::binary);
                std::string data((std::istreambuf_iterator<char>(in)), {});
                found.emplace_back(fs::relative(it->path(), dir).generic_string(), std::move(data));
            }
            storage.reserve(found.size() * 2);
            for (auto& [rel, data] : found) {
                storage.push_back(std::move(rel));
                storage.push_back(std::move(data));
            }
            for (std::size_t i = 0; i < storage.size(); i += 2)
                files.push_back({storage[i], reinterpret_cast<const unsigned char*>(storage[i + 1].data()),
                                 storage[i + 1].size()});
        }
    }
    if (!files.empty()) return files;
    return pagefiles::embedded();
}

void serve_page_file(WebKitURISchemeRequest* request, gpointer) {
    const char* path = webkit_uri_scheme_request_get_path(request);
    const auto* f = pagefiles::resolve(page_files(), path ? path : "/");
    if (!f) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(f->data, static_cast<gssize>(f->size), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->size));
    std::string mime(pagefiles::mime_type(f->path));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

// ---- events ----

void GtkHost::dispatch_event(const std::string& event, const std::string& payload_json, const std::string& source,
                             const std::optional<std::string>& target) {
    // Core listeners hear events by the window that emitted them.
    for (auto& l : core_listeners_)
        if (l.event == event && l.label == source) l.fn();
    std::uint64_t id = next_event_++;
    std::string script = fmt::format("window.__tolvany&&window.__tolvany.event({},{},{},{})", json_string(event),
                                     payload_json.empty() ? "null" : payload_json, json_string(source), id);
    for (auto& w : wins_) {
        if (target && w->label != *target) continue;
        if (!w->listens.count(event)) continue;
        webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                            nullptr, nullptr, nullptr, nullptr);
    }
}

// ---- calls from pages ----

Reply GtkHost::builtin_service(Win* w, const std::string& name, const RawObject& args, bool* handled) {
    *handled = true;
    auto text_arg = [&](const char* key) -> std::optional<std::string> {
        auto raw = args.find(key);
        if (!raw) return std::nullopt;
        auto j = nlohmann::json::parse(*raw, nullptr, false);
        if (!j.is_string()) return std::nullopt;
        return j.get<std::string>();
    };
    if (name == "event.listen" || name == "event.unlisten") {
        auto ev = text_arg("event");
        if (!ev) return Reply::error("event name missing");
        if (name == "event.listen")
            ++w->listens[*ev];
        else if (auto it = w->listens.find(*ev); it != w->listens.end() && --it->second <= 0)
            w->listens.erase(it);
        return Reply::null();
    }
    if (name == "event.emit") {
        auto ev = text_arg("event");
        if (!ev) return Reply::error("event name missing");
        std::string payload(args.find("payload").value_or("null"));
        auto target = text_arg("target");
        // Delivered after this call returns, so a listener in the same page runs after emit resolves.
        post_main_fn([this, ev = *ev, payload, src = w->label, target] { dispatch_event(ev, payload, src, target); });
        return Reply::null();
    }
    if (name == "window.label") return Reply::value(json_string(w->label));
    if (name == "settings.page") return Reply::value(json_text(page_settings()));
    if (name.rfind("window.", 0) == 0) {
        std::string op = name.substr(7);
        Win* t = w;
        if (auto label = text_arg("label")) {
            t = find(*label);
            if (!t) return Reply::error(fmt::format("window not found: {}", *label));
        }
        GtkWidget* wid = GTK_WIDGET(t->window);
        if (op == "close") {
            request_close(t);
            return Reply::null();
        }
        if (op == "show") {
            gtk_widget_show_all(wid);
            gtk_window_present(t->window);
            return Reply::null();
        }
        if (op == "hide") {
            gtk_widget_hide(wid);
            return Reply::null();
        }
        if (op == "focus") {
            gtk_window_present(t->window);
            return Reply::null();
        }
        if (op == "is_visible") return Reply::value(gtk_widget_get_visible(wid) ? "true" : "false");
        if (op == "center") {
            GdkDisplay* d = gtk_widget_get_display(wid);
            GdkMonitor* m = gtk_widget_get_window(wid) ? gdk_display_get_monitor_at_window(d, gtk_widget_get_window(wid))
                                                       : gdk_display_get_primary_monitor(d);
            if (!m) m = gdk_display_get_monitor(d, 0);
            if (m) {
                GdkRectangle area;
                gdk_monitor_get_workarea(m, &area);
                int ww = 0, wh = 0;
                gtk_window_get_size(t->window, &ww, &wh);
                gtk_window_move(t->window, area.x + (area.width - ww) / 2, area.y + (area.height - wh) / 2);
            }
            return Reply::null();
        }
        return Reply::error(fmt::format("window operation {} is not available to pages", op));
    }
    *handled = false;
    return Reply::null();
}

void GtkHost::handle_message(Win* w, const std::string& text, WebKitScriptMessageReply* reply) {
    Call call;
    call.window = WindowRef{w->label};
    call.sink = std::make_shared<BridgeSink>(reply);
    std::string why;
    auto obj = RawObject::parse(text, &why);
    if (!obj) {
        call.reply(Reply::error(fmt::format("invalid call message: {}", why)));
        return;
    }
    auto cmd_raw = obj->take("cmd");
    obj->take("callback");
    obj->take("error");
    auto cmd_json = cmd_raw ? nlohmann::json::parse(*cmd_raw, nullptr, false) : nlohmann::json();
    if (!cmd_json.is_string()) {
        call.reply(Reply::error("invalid call message: `cmd` must be a string"));
        return;
    }
    call.cmd = cmd_json.get<std::string>();
    call.args = std::move(*obj);

    const std::string& page_uri = w->committed_uri;
    auto grant = access::grant_for(page_uri, w->label);
    if (!access::allows(grant, call.cmd)) {
        call.reply(Reply::error(access::refusal(page_uri, call.cmd)));
        return;
    }
    if (call.cmd.rfind("host:", 0) == 0) {
        std::string name = call.cmd.substr(5);
        bool handled = false;
        Reply r = builtin_service(w, name, call.args, &handled);
        if (handled) {
            call.reply(std::move(r));
            return;
        }
        if (const auto* e = services::find_service(name)) {
            services::run_service(*e, std::move(call));
            return;
        }
        call.reply(Reply::error(fmt::format("service {} not found", name)));
        return;
    }
    if (call.cmd.rfind("plugin:", 0) == 0) {
        call.reply(Reply::error(fmt::format("plugin {} not found", call.cmd.substr(7))));
        return;
    }
    invoke_handler(std::move(call));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
    Win* w = g_host->find_id(id);
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s ? s : "";
        g_free(s);
    } else {
        char* s = jsc_value_to_json(value, 0);
        text = s ? s : "";
        g_free(s);
    }
    if (!w) {
        webkit_script_message_reply_return_error_message(reply, "window is gone");
        return TRUE;
    }
    g_host->handle_message(w, text, reply);
    return TRUE;
}

// ---- windows ----

bool GtkHost::request_close(Win* w) {
    // Same road as the window manager's close button: delete-event, then destroy.
    gboolean stop = FALSE;
    GdkEvent* ev = gdk_event_new(GDK_DELETE);
    g_signal_emit_by_name(w->window, "delete-event", ev, &stop);
    gdk_event_free(ev);
    if (!stop) gtk_widget_destroy(GTK_WIDGET(w->window));
    return true;
}

void GtkHost::window_destroyed(Win* w) {
    wins_.erase(std::remove_if(wins_.begin(), wins_.end(), [w](const auto& p) { return p.get() == w; }), wins_.end());
    if (wins_.empty()) gtk_main_quit();
}

GdkPixbuf* make_icon() {
    // 32 x 32 RGBA: a rounded violet square with a light dot.
    auto* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
    int stride = gdk_pixbuf_get_rowstride(pb);
    guchar* px = gdk_pixbuf_get_pixels(pb);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 32; ++x) {
            guchar* p = px + y * stride + x * 4;
            int dx = x - 16, dy = y - 16;
            bool corner = (std::abs(dx) > 12 && std::abs(dy) > 12);
            bool dot = dx * dx + dy * dy < 36;
            p[0] = dot ? 255 : 110;
            p[1] = dot ? 240 : 70;
            p[2] = dot ? 200 : 200;
            p[3] = corner ? 0 : 255;
        }
    return pb;
}

Win* GtkHost::create_window(const WindowSpec& win) {
    auto w = std::make_unique<Win>();
    w->id = next_id_++;
    w->label = win.label;
    w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    std::string title = setting_text("app.product_name", "Tolvany");
    gtk_window_set_title(w->window, title.c_str());
    gtk_window_set_default_size(w->window, win.width, win.height);
    gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(w->window, win.decorated);
    GdkPixbuf* icon = make_icon();
    gtk_window_set_icon(w->window, icon);
    g_object_unref(icon);
    gtk_widget_set_name(GTK_WIDGET(w->window), win.label);
    gtk_window_set_role(w->window, win.label);

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    gpointer key = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(w->id));
    g_signal_connect(ucm, "script-message-with-reply-received::tolvany", G_CALLBACK(on_script_message), key);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm,
                                           "is-controlled-by-automation", automation_ ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    WebKitSettings* ws = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(ws, TRUE);
    webkit_settings_set_javascript_can_access_clipboard(ws, TRUE);
    webkit_settings_set_enable_html5_local_storage(ws, TRUE);
    webkit_settings_set_media_playback_requires_user_gesture(ws, FALSE);
    gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));

    g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                         auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
                         Win* w = g_host->find_id(id);
                         if (w && g_host->close_fn()) g_host->close_fn()(w->label);
                         return FALSE;
                     }),
                     key);
    g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
                         if (Win* w = g_host->find_id(id)) g_host->window_destroyed(w);
                     }),
                     key);

    g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
                         if (ev != WEBKIT_LOAD_COMMITTED) return;
                         auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
                         Win* w = g_host->find_id(id);
                         if (!w) return;
                         const char* uri = webkit_web_view_get_uri(v);
                         w->committed_uri = uri ? uri : "";
                         // A new document starts without listeners; the old one's must not carry over.
                         w->listens.clear();
                     }),
                     key);

    std::string url = fmt::format("{}://localhost{}", kScheme, win.path);
    webkit_web_view_load_uri(w->view, url.c_str());
    gtk_widget_show(GTK_WIDGET(w->view));
    if (win.visible) gtk_widget_show_all(GTK_WIDGET(w->window));
    Win* raw = w.get();
    wins_.push_back(std::move(w));
    return raw;
}

void GtkHost::build() {
    std::string data = platform::app_data_dir(app_identifier()) + "/webview";
    std::string cache = platform::app_cache_dir(app_identifier()) + "/webview";
    WebKitWebsiteDataManager* dm =
        webkit_website_data_manager_new("base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    ctx_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(ctx_, kScheme, serve_page_file, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(ctx_);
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
                             g_signal_connect(s, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer) -> WebKitWebView* {
                                                  return g_host->automation_view();
                                              }),
                                              nullptr);
                         }),
                         nullptr);
    }
    for (const auto& win : kWindows) create_window(win);
}

int GtkHost::run() {
    gtk_main();
    return 0;
}

}  // namespace

int start_application(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) automation = true;
    g_main_thread = std::this_thread::get_id();
    // A child or peer that closes its end must not end the program.
    std::signal(SIGPIPE, SIG_IGN);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "fatal: running the application failed: cannot open the display\n");
        std::abort();
    }
    settings();
    static GtkHost app(automation);
    g_host = &app;
    set_host(&app);
    // Every close request stops the proxy cores of the process table before the close proceeds.
    set_close_cleanup([] { cleanup_core_processes(); });
    app.build();
    setup_app(app);
    return app.run();
}

}  // namespace tolvany
