// The live preview window ("previewWeb"): an outside page on a web view of its own with the
// caller's user agent and a start-up script. It has no call bridge for its pages; the top frame of a
// page of the configured Douyin live host may listen to application events through a small
// interface of its own (a call over the page scheme with the window's grant key, which the
// interface keeps to itself), and nothing else.
#include <fmt/format.h>

#include "host/gtk_host.hpp"
#include "core/settings.hpp"

namespace tolvany::gtkhost {
namespace {

// Injected into the top frame of the Douyin host's pages only: window.__tolvany_events.listen
// registers a listener here and tells the host the event's name; the host hands events to
// window.__tolvany.event, as it does for every page outside the program.
constexpr const char* kEventsScript = R"js((() => {
  if (window.top !== window) return;
  const key = '@KEY@';
  const listeners = new Map();
  const tell = (event) =>
    fetch('app://localhost/__tolvany/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-tolvany-call', 'X-Tolvany-Key': key },
      body: JSON.stringify({ cmd: 'host:event.listen', event }),
    }).catch((e) => console.error('listening failed', e));
  const events = Object.freeze({
    listen(name, fn) {
      name = String(name);
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(fn);
      tell(name);
      return () => listeners.get(name).delete(fn);
    },
  });
  const deliver = Object.freeze({
    event(name, payload, source, id) {
      for (const fn of listeners.get(name) || []) {
        try { fn({ event: name, payload, source, id }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, '__tolvany_events', { value: events });
  Object.defineProperty(window, '__tolvany', { value: deliver });
})();
)js";

// Signals carry the window's id packed into their data pointer, not a Win pointer. Each handler
// looks the id up again, so a signal that outlives its window finds nothing and does not touch
// freed memory.
std::uint64_t win_id(gpointer p) { return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace

std::optional<std::string> GtkHost::open_external_window(const ExternalWindow& request) {
    return on_main_wait<std::optional<std::string>>([this, request]() -> std::optional<std::string> {
        if (find(request.label)) return fmt::format("a window labelled {} is already open", request.label);
        auto w = std::make_unique<Win>();
        w->id = next_id_++;
        w->label = request.label;
        w->window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(w->window, request.title.c_str());
        gtk_window_set_default_size(w->window, static_cast<int>(request.width + 0.5), static_cast<int>(request.height + 0.5));
        gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
        GdkPixbuf* icon = make_icon();
        gtk_window_set_icon(w->window, icon);
        g_object_unref(icon);
        gtk_widget_set_name(GTK_WIDGET(w->window), request.label.c_str());
        gtk_window_set_role(w->window, request.label.c_str());

        gpointer key = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(w->id));
        WebKitUserContentManager* ucm = webkit_user_content_manager_new();
        w->grant_key = new_key();
        std::string douyin = setting_text("access.douyin_live_host");
        if (!douyin.empty()) {
            std::string pattern = fmt::format("https://{}/*", douyin);
            const char* allow[] = {pattern.c_str(), nullptr};
            std::string source = kEventsScript;
            source.replace(source.find("@KEY@"), 5, w->grant_key);
            WebKitUserScript* events = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
            webkit_user_content_manager_add_script(ucm, events);
            webkit_user_script_unref(events);
        }
        WebKitUserScript* startup =
            webkit_user_script_new(request.startup_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(ucm, startup);
        webkit_user_script_unref(startup);
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx_, "user-content-manager", ucm, nullptr));
        g_object_unref(ucm);
        WebKitSettings* ws = webkit_web_view_get_settings(w->view);
        webkit_settings_set_user_agent(ws, request.user_agent.c_str());
        webkit_settings_set_enable_html5_local_storage(ws, TRUE);
        gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
        report_web_process_end(*w);

        g_signal_connect(w->window, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             Win* w = g_host->find_id(win_id(data));
                             if (w && g_host->close_fn()) g_host->close_fn()(w->label);
                             return FALSE;
                         }),
                         key);
        g_signal_connect(w->window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                             if (Win* w = g_host->find_id(win_id(data))) g_host->window_destroyed(w);
                         }),
                         key);
        g_signal_connect(w->view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, gpointer data) {
                             if (ev != WEBKIT_LOAD_COMMITTED) return;
                             if (Win* w = g_host->find_id(win_id(data))) g_host->document_committed(w, webkit_web_view_get_uri(v));
                         }),
                         key);
        webkit_web_view_load_uri(w->view, request.url.c_str());
        gtk_widget_show_all(GTK_WIDGET(w->window));
        wins_.push_back(std::move(w));
        return std::nullopt;
    });
}

}  // namespace tolvany::gtkhost
