#pragma once
// The folder picker.
#include <string>

#include "core/result.hpp"

namespace tolvany::dialog {

inline constexpr const char* kNoDirectory = "No directory selected";

// Shows the system folder picker (through the window host, on its main thread) and blocks the
// calling thread until it closes. The chosen folder's path, or kNoDirectory when cancelled.
Result<std::string> select_directory();

}  // namespace tolvany::dialog
