#pragma once
// Folders of the program and the user.
#include <optional>
#include <string>

namespace tolvany::platform {

// Folder of the program file; nullopt when it cannot be determined.
std::optional<std::string> exe_dir();
// "resources" beside the program file ($TOLVANY_RESOURCES overrides, for tests).
std::optional<std::string> resource_dir();
// The program's own folder: beside the executable when writable, else $XDG_DATA_HOME/<app id>.
std::optional<std::string> app_home_dir();
// $XDG_CONFIG_HOME, else ~/.config
std::string config_dir();
// $XDG_DATA_HOME/<app id>, $XDG_CACHE_HOME/<app id>
std::string app_data_dir();
std::string app_cache_dir();
// XDG documents folder, else $HOME/Documents
std::string documents_dir();
// $TMPDIR, else /tmp
std::string temp_dir();
// A private (0700) folder under the temporary folder, created when missing.
std::optional<std::string> private_temp_dir(const std::string& name, std::string* error = nullptr);

}  // namespace tolvany::platform
