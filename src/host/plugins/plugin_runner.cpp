/*
 * Looks up plugins by exact name and runs them with an error label that names the plugin.
 */
#include <fmt/format.h>

#include "host/plugins/plugins.hpp"
#include "core/args.hpp"
#include "host/entry_runner.hpp"

namespace tolvany::plugins {

const PluginEntry* find_plugin(std::string_view name) noexcept {
    // An empty name matches nothing, whatever the table holds.
    if (name.empty()) return nullptr;
    for (const auto& e : plugin_entries())
        if (e.name == name) return &e;
    return nullptr;
}

void run_plugin(const PluginEntry& e, Call call) {
    run_table_entry(e.fn, std::move(call), fmt::format("plugin:{} failed", e.name));
}

}  // namespace tolvany::plugins
