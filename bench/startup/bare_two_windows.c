// The plain way to start like the program does: a bare GTK 3 / WebKitGTK 4.1 program with a hidden
// main window and a shown splash window, both on one web context, their pages served from a folder
// over a scheme of its own. The main page posts "ready" 500 ms after its script runs; then the
// splash is closed and main is shown and maximized, the same hand-off the program makes.
// Usage: bare_two_windows PAGE_FOLDER   (the folder holds splashscreen.html and main.html)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static const char* g_folder;
static GtkWidget* g_main;
static GtkWidget* g_splash;

static void serve(WebKitURISchemeRequest* req, gpointer unused) {
    (void)unused;
    const char* path = webkit_uri_scheme_request_get_path(req);
    if (!path || strstr(path, "..")) path = "/";
    char* file = g_build_filename(g_folder, path, NULL);
    gchar* data = NULL;
    gsize len = 0;
    GError* err = NULL;
    if (!g_file_get_contents(file, &data, &len, &err)) {
        webkit_uri_scheme_request_finish_error(req, err);
        g_error_free(err);
        g_free(file);
        return;
    }
    const char* type = g_str_has_suffix(file, ".html") ? "text/html"
                       : g_str_has_suffix(file, ".png") ? "image/png"
                                                        : "application/octet-stream";
    GInputStream* in = g_memory_input_stream_new_from_data(data, (gssize)len, g_free);
    webkit_uri_scheme_request_finish(req, in, (gint64)len, type);
    g_object_unref(in);
    g_free(file);
}

static void ready(WebKitUserContentManager* m, WebKitJavascriptResult* r, gpointer unused) {
    (void)m, (void)r, (void)unused;
    if (g_splash) gtk_widget_destroy(g_splash);
    g_splash = NULL;
    gtk_widget_show_all(g_main);
    gtk_window_present(GTK_WINDOW(g_main));
    gtk_window_maximize(GTK_WINDOW(g_main));
}

static GtkWidget* window(WebKitWebContext* ctx, const char* role, const char* uri, int w, int h, gboolean decorated) {
    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(win), "Tolvany");
    gtk_window_set_role(GTK_WINDOW(win), role);
    gtk_window_set_default_size(GTK_WINDOW(win), w, h);
    gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(GTK_WINDOW(win), decorated);
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    g_signal_connect(ucm, "script-message-received::ready", G_CALLBACK(ready), NULL);
    webkit_user_content_manager_register_script_message_handler(ucm, "ready");
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, NULL));
    g_object_unref(ucm);
    gtk_container_add(GTK_CONTAINER(win), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
    gtk_widget_show(view);
    return win;
}

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s PAGE_FOLDER\n", argv[0]);
        return 2;
    }
    g_folder = argv[1];
    gtk_init(&argc, &argv);
    WebKitWebContext* ctx = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(ctx, "bare", serve, NULL, NULL);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(ctx), "bare");
    g_main = window(ctx, "main", "bare://localhost/main.html", 1024, 768, TRUE);
    g_splash = window(ctx, "splashscreen", "bare://localhost/splashscreen.html", 800, 600, FALSE);
    gtk_widget_show_all(g_splash);
    g_signal_connect(g_main, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    gtk_main();
    return 0;
}
