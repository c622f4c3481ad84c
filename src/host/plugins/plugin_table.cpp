// The plugins, by name.
#include "host/plugins/plugins.hpp"
// -- plugin headers (one per plugin) --
#include "host/plugins/websocket_plugin.hpp"

namespace tolvany::plugins {
namespace {

constexpr PluginEntry kPlugins[] = {
    // -- plugin entries: {"<plugin>|<command>", fn} --
    {"websocket|connect", websocket_connect},
    {"websocket|send", websocket_send},
    {"", nullptr},  // sentinel, never matched
};

}  // namespace

std::span<const PluginEntry> plugin_entries() noexcept {
    return {kPlugins, sizeof(kPlugins) / sizeof(kPlugins[0]) - 1};
}

}  // namespace tolvany::plugins
