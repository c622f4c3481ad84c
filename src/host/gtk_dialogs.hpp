#pragma once
// File and folder dialogs on GTK. Main thread only.
#include <optional>
#include <string>
#include <vector>

#include "main/host_port.hpp"

namespace tolvany::gtkhost {

// Shows a file chooser (open, save, or folder when options.directory) and returns when it closes,
// running a nested main loop meanwhile, so every window stays usable and the event loop keeps
// going. The dialog has no owner window and is not modal. nullopt when cancelled or closed
// (Escape, the close button, "Cancel"); otherwise the chosen path(s) as the file system names them.
std::optional<std::vector<std::string>> run_file_dialog(const FileDialogOptions& options);

}  // namespace tolvany::gtkhost
