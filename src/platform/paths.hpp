#pragma once
// Folders of the program and the user. `app_id` is the program's folder name (the settings'
// app.identifier), handed in by the caller.
#include <optional>
#include <string>

namespace tolvany::platform {

// `name` under `dir`, with one "/" between them.
std::string join_path(const std::string& dir, const std::string& name);
// Folder of the program file; nullopt when it cannot be determined.
std::optional<std::string> exe_dir();
// "resources" beside the program file ($TOLVANY_RESOURCES overrides, for tests).
std::optional<std::string> resource_dir();
// The program's own folder: beside the executable when writable, else $XDG_DATA_HOME/<app id>.
std::optional<std::string> app_home_dir(const std::string& app_id);
// $XDG_CONFIG_HOME, else ~/.config
std::string config_dir();
// $XDG_DATA_HOME/<app id>, $XDG_CACHE_HOME/<app id>
std::string app_data_dir(const std::string& app_id);
std::string app_cache_dir(const std::string& app_id);
// XDG documents folder, else $HOME/Documents
std::string documents_dir();
// $TMPDIR, else /tmp
std::string temp_dir();
// A private (0700) folder under the temporary folder, created when missing.
std::optional<std::string> private_temp_dir(const std::string& name, std::string* error = nullptr);

}  // namespace tolvany::platform
