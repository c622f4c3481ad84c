#pragma once
// The plugin table: page calls named "plugin:<plugin>|<command>" (e.g. "plugin:websocket|connect"),
// in the shape of the page-service table. A plugin runs without GTK: it reaches pages through the
// host port, e.g. `host().channel(call.window, id)` for an ordered stream of messages to the page
// that made the call.
#include <span>
#include <string_view>

#include "core/call.hpp"

namespace tolvany::plugins {

// Decodes the call's arguments, does the work and returns the reply; may block (it runs on the
// blocking pool). Exceptions become error replies.
using PluginFn = Reply (*)(const Call& call);

struct PluginEntry {
    std::string_view name;  // without the "plugin:" prefix: "<plugin>|<command>"
    PluginFn fn;
};

std::span<const PluginEntry> plugin_entries() noexcept;
// nullptr for an unknown name.
const PluginEntry* find_plugin(std::string_view name) noexcept;
// Runs a plugin call on the blocking pool and delivers its one reply.
void run_plugin(const PluginEntry& e, Call call);

}  // namespace tolvany::plugins
