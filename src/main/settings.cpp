/*
 * Picks the settings path: a non-empty environment override wins, and an empty one counts as
 * unset.
 */
#include "main/settings.hpp"

#include <cstdlib>

#include "platform/paths.hpp"

namespace tolvany {

SettingsFile program_settings_file() {
    if (const char* p = std::getenv("TOLVANY_SETTINGS"); p && *p) return {p, false};
    return {platform::config_dir() + "/quillmere-desk/settings.json", true};
}

}  // namespace tolvany
