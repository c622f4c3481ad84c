// The command table: every command the page may call, by exact name.
#include <span>

#include "main/commands.hpp"
// -- adapter headers (one per module) --
// @files-include
// @http-include
// @edge_tts-include
// @proxy-include

namespace tolvany {
namespace {

constexpr CommandEntry kCommands[] = {
    // -- file, folder and resource commands --
    // @files-entries
    // -- http relay --
    // @http-entries
    // -- read-aloud synthesis --
    // @edge_tts-entries
    // -- proxy manager --
    // @proxy-entries
    {"", nullptr, RunsOn::task},  // sentinel, never matched (names are never empty)
};

}  // namespace

std::span<const CommandEntry> command_entries() noexcept {
    return {kCommands, sizeof(kCommands) / sizeof(kCommands[0]) - 1};
}

}  // namespace tolvany
