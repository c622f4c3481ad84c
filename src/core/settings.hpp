#pragma once
// Settings: built-in defaults overlaid by the settings file. Sections: app, access, page, http,
// edge_tts, proxy. Start-up names the file (use_settings_file) before the first read; until it
// does, the built-in defaults alone are in use. Where the program's file lives is start-up's
// business (src/main/settings.hpp), so that every layer can read settings without knowing it.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvany {

struct SettingsFile {
    std::string path;
    // A missing file is created holding the defaults, as a starting point the user can edit.
    bool create_when_missing = false;
};

// Names the settings file; the tree is (re)loaded from it at the next read.
void use_settings_file(SettingsFile file);

// The merged settings tree (loaded once, on first use). A file that is not a JSON object, or that
// nests deeper than any setting does, is reported on standard error and the built-in defaults are used.
const nlohmann::json& settings();
// The settings as the file holds them now: read again at every call (the same checks as above), for
// values that must follow edits while the program runs.
nlohmann::json fresh_settings();
// Value at a dotted path ("edge_tts.host"); the fallback when absent or not a string.
std::string setting_text(std::string_view dotted, std::string_view fallback = "");
const nlohmann::json* setting(std::string_view dotted);
// The same, in a given tree (such as fresh_settings()).
std::string setting_text_in(const nlohmann::json& tree, std::string_view dotted, std::string_view fallback = "");
const nlohmann::json* setting_in(const nlohmann::json& tree, std::string_view dotted);
// The program's folder name (app.identifier), used for its data and cache folders.
std::string app_identifier();
// The part of the settings the page receives.
nlohmann::json page_settings();
// For tests: replace the settings with defaults overlaid by this JSON text.
void load_settings_for_test(const std::string& overlay_json);
// Path of the settings file in use ("" when none was named).
std::string settings_path();

}  // namespace tolvany
