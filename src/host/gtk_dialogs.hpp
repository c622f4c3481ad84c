#pragma once
// File and folder dialogs on GTK.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/host_port.hpp"

namespace tolvany::gtkhost {

using DialogDone = std::function<void(std::optional<std::vector<std::string>>)>;

// Shows a file chooser (open, save, or folder when options.directory) and returns at once; `done`
// runs on the main thread when it closes: nullopt when cancelled or closed (Escape, the close
// button, "Cancel"), otherwise the chosen path(s) as the file system names them. The dialog has no
// owner window and is not modal.
void show_file_dialog(const FileDialogOptions& options, DialogDone done);

// As show_file_dialog, waiting for the answer in a nested main loop (for a caller on the main
// thread), so every window stays usable and the event loop keeps going.
std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& options);

// For a caller on another thread: the dialog is shown through `post` (which runs its function on
// the main thread) and this thread blocks until it closes. No nested loop, so dialogs open side by
// side answer in the order they are closed.
std::optional<std::vector<std::string>> wait_file_dialog(const FileDialogOptions& options,
                                                         const std::function<void(std::function<void()>)>& post);

}  // namespace tolvany::gtkhost
