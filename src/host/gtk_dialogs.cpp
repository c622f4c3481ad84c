/*
 * Builds GTK file choosers and turns their outcome into one optional list of paths.
 * show_file_dialog sets up the dialog, hands the callback to a heap-allocated Pending and returns;
 * the "response" and "destroy" handlers share that object, and whichever fires first supplies the
 * answer. The two other public functions wrap it for callers that need to wait: run_file_dialog
 * spins a nested main loop until the callback quits it, while wait_file_dialog blocks its thread
 * on a future that the callback fulfils. An empty optional means no choice was made.
 */
#include "host/gtk_dialogs.hpp"

#include <gtk/gtk.h>

#include <sys/stat.h>

#include <future>
#include <memory>

namespace tolvany::gtkhost {
namespace {

// GTK's own translations of its stock texts.
const char* gtk_text(const char* msgid) { return g_dgettext("gtk30", msgid); }

bool is_dir(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whatever exists and is not a directory counts, devices and sockets included; a failed stat gives
// false.
bool is_file(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Points the chooser at the default path as far as it exists. A directory is simply opened;
// otherwise the path is split at its last slash, and a missing folder leaves the chooser where GTK
// starts it.
void apply_default_path(GtkFileChooser* chooser, const FileDialogOptions& o) {
    const std::string& p = o.default_path;
    if (p.empty()) return;
    if (is_dir(p)) {
        gtk_file_chooser_set_current_folder(chooser, p.c_str());
        return;
    }
    auto slash = p.rfind('/');
    // The root slash is kept: "/home/a/x.txt" splits into "/home/a" and "x.txt", "/x.txt" into "/"
    // and "x.txt", and a bare "x.txt" has no folder.
    std::string folder = slash == std::string::npos ? std::string() : p.substr(0, slash == 0 ? 1 : slash);
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    if (o.save) {
        if (!folder.empty() && is_dir(folder)) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        // A file to be saved need not exist yet, so its name is typed into the entry instead of
        // being selected in the list.
        if (!name.empty()) gtk_file_chooser_set_current_name(chooser, name.c_str());
    } else if (is_file(p)) {
        gtk_file_chooser_set_filename(chooser, p.c_str());
    } else if (!folder.empty() && is_dir(folder)) {
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
}

void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& f : filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            // Extensions are expected without their dot: "png" becomes "*.png", while "*" and an
            // empty extension match every file.
            std::string pattern = (ext == "*" || ext.empty()) ? std::string("*") : "*." + ext;
            gtk_file_filter_add_pattern(filter, pattern.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
    }
}

// One open dialog: answered once, from its response or from its destruction.
struct Pending {
    DialogDone done;
    bool answered = false;
    // The flag is set before the callback runs, so a second answer is dropped even if it comes
    // from inside the callback.
    void answer(std::optional<std::vector<std::string>> result) {
        if (answered) return;
        answered = true;
        done(std::move(result));
    }
};

}  // namespace

void show_file_dialog(const FileDialogOptions& o, DialogDone done) {
    // Save wins over directory when both are set; the title and the accept button follow the same
    // precedence.
    GtkFileChooserAction action = o.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                  : o.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                : GTK_FILE_CHOOSER_ACTION_OPEN;
    const char* title = !o.title.empty()                               ? o.title.c_str()
                        : action == GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER ? gtk_text("Select a folder")
                        : action == GTK_FILE_CHOOSER_ACTION_SAVE          ? gtk_text("Save File")
                                                                          : gtk_text("Open File");
    const char* accept = o.save ? gtk_text("_Save") : o.directory ? gtk_text("_Select") : gtk_text("_Open");

    GtkWidget* dialog = gtk_file_chooser_dialog_new(title, nullptr, action, gtk_text("_Cancel"), GTK_RESPONSE_CANCEL,
                                                    accept, GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    // Multiple selection applies to opening files only; for saving and for folders the option is
    // ignored.
    if (!o.save && !o.directory) gtk_file_chooser_set_select_multiple(chooser, o.multiple ? TRUE : FALSE);
    if (o.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    add_filters(chooser, o.filters);
    apply_default_path(chooser, o);

    // Not modal and without an owner: the other windows stay usable while it is open. Each dialog
    // answers from its own signals, so dialogs open side by side close in any order.
    auto* pending = new Pending{std::move(done)};
    // The unary plus turns the captureless lambda into a plain function pointer, which the
    // G_CALLBACK cast needs.
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         std::optional<std::vector<std::string>> result;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             std::vector<std::string> paths;
                             // The caller owns both the list and its strings, so each string is
                             // freed once copied and the list afterwards.
                             GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* n = names; n; n = n->next) {
                                 paths.emplace_back(static_cast<char*>(n->data));
                                 g_free(n->data);
                             }
                             g_slist_free(names);
                             if (!paths.empty()) result = std::move(paths);
                         }
                         // Answer first, then destroy: destruction runs the "destroy" handler,
                         // which would otherwise report a cancel, and its closure then frees the
                         // Pending.
                         static_cast<Pending*>(data)->answer(std::move(result));
                         gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     pending);
    // Escape and the close button come as a response (GTK_RESPONSE_DELETE_EVENT) first; the
    // response handler then destroys the dialog itself.
    g_signal_connect(dialog, "delete-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
    // Destroyed from elsewhere (the program closing) before an answer: counts as cancelled.
    g_signal_connect_data(
        dialog, "destroy",
        G_CALLBACK(+[](GtkWidget*, gpointer data) { static_cast<Pending*>(data)->answer(std::nullopt); }), pending,
        +[](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_window_present(GTK_WINDOW(dialog));
}

std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& o) {
    struct Wait {
        GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
        std::optional<std::vector<std::string>> result;
        bool done = false;
    };
    auto w = std::make_shared<Wait>();
    show_file_dialog(o, [w](std::optional<std::vector<std::string>> r) {
        w->result = std::move(r);
        w->done = true;
        g_main_loop_quit(w->loop);
    });
    // Quitting a loop that is not yet running has no effect, so an answer that came early must
    // skip the run or it would wait forever. With nested calls, an outer run returns only after
    // the inner one has.
    if (!w->done) g_main_loop_run(w->loop);
    g_main_loop_unref(w->loop);
    return std::move(w->result);
}

std::optional<std::vector<std::string>> wait_file_dialog(const FileDialogOptions& o,
                                                         const std::function<void(std::function<void()>)>& post) {
    using Answer = std::optional<std::vector<std::string>>;
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    post([o, promise] { show_file_dialog(o, [promise](Answer r) { promise->set_value(std::move(r)); }); });
    try {
        return answer.get();
    } catch (const std::future_error&) {
        return std::nullopt;  // the main loop ended before the dialog could be shown
    }
}

}  // namespace tolvany::gtkhost
