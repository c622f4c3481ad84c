#pragma once
// Where the program's settings file is: $TOLVANY_SETTINGS (for tests; never created), else
// <config dir>/quillmere-desk/settings.json, created with the defaults when missing. The program
// and the test tool hand it to use_settings_file (core/settings.hpp) at start.
#include "core/settings.hpp"

namespace tolvany {

SettingsFile program_settings_file();

}  // namespace tolvany
