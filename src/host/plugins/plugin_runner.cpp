#include <fmt/format.h>

#include "host/plugins/plugins.hpp"
#include "core/args.hpp"
#include "core/runtime.hpp"

namespace tolvany::plugins {

const PluginEntry* find_plugin(std::string_view name) noexcept {
    if (name.empty()) return nullptr;
    for (const auto& e : plugin_entries())
        if (e.name == name) return &e;
    return nullptr;
}

void run_plugin(const PluginEntry& e, Call call) {
    rt::spawn_blocking([&e, call = std::move(call)]() mutable {
        try {
            call.reply(e.fn(call));
        } catch (const std::exception& ex) {
            call.reply(Reply::error(ex.what()));
        } catch (...) {
            call.reply(Reply::error(fmt::format("plugin:{} failed", e.name)));
        }
    });
}

}  // namespace tolvany::plugins
