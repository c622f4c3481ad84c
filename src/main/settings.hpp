#pragma once
// Settings: built-in defaults overlaid by the settings file ($TOLVANY_SETTINGS, else
// <config dir>/quillmere-desk/settings.json). Sections: app, access, page, http, edge_tts, proxy.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvany {

// The merged settings tree (loaded once, on first use).
const nlohmann::json& settings();
// Value at a dotted path ("edge_tts.host"); the fallback when absent or not a string.
std::string setting_text(std::string_view dotted, std::string_view fallback = "");
const nlohmann::json* setting(std::string_view dotted);
// The part of the settings the page receives.
nlohmann::json page_settings();
// For tests: replace the settings with defaults overlaid by this JSON text.
void load_settings_for_test(const std::string& overlay_json);
// Path of the settings file in use.
std::string settings_path();

}  // namespace tolvany
