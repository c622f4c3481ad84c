#pragma once
// The command table and the dispatcher.
#include <span>
#include <string_view>

#include "core/call.hpp"

namespace tolvany {

// An adapter decodes the call's arguments (throwing InvalidArgs), runs the body and returns the reply.
using CommandFn = Reply (*)(const Call& call);

enum class RunsOn { task, main_thread };

struct CommandEntry {
    std::string_view name;
    CommandFn fn;
    RunsOn runs;
};

// Every entry of the table.
std::span<const CommandEntry> command_entries() noexcept;

// Exact-name look-up: by length, then fixed-width comparison. nullptr for an unknown name.
const CommandEntry* find_command(std::string_view name) noexcept;

// Runs one call: unknown names are refused, main-thread commands run here, others as their own task.
void invoke_handler(Call call);

// Runs an adapter and turns any exception into an error reply.
Reply run_adapter(const CommandEntry& e, const Call& call) noexcept;

}  // namespace tolvany
