#pragma once
// The running proxy cores of this program, one per local port, and the machine-wide sweep.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "platform/child.hpp"

namespace tolvany::proxy {

using CoreChild = std::unique_ptr<platform::Child>;

struct CoreEntry {
    CoreChild child;
    std::string link;  // the share link the core was started with
};

// The process table. Every operation takes the lock only for the look-up or change itself; children
// taken out are stopped after the lock is released (stopping waits for the child to be reaped).
class CoreTable {
public:
    // Whether the port has a core that still runs; its pid and link then.
    struct Running {
        int pid;
        std::string link;
    };
    std::optional<Running> running(std::uint16_t port);
    // Stores the child under the port; an older one of the port is stopped.
    void register_core(std::uint16_t port, CoreChild child, std::string link);
    // Takes the port's child out and stops it; nothing when there is none.
    void remove(std::uint16_t port);
    // Takes every child out and stops all of them.
    void kill_all();
    std::size_t size();

private:
    std::mutex mu_;
    std::unordered_map<std::uint16_t, CoreEntry> map_;
};

CoreTable& core_processes();

// Binds a TCP listener on 127.0.0.1 at `port` and closes it again: whether the port is free.
bool port_is_free(std::uint16_t port);

// Starts the core on a configuration file (port check, sweep and one retry as needed).
Result<CoreChild> start_proxy_core(const std::string& program, const std::string& config, std::uint16_t port);

// Ends every process named "xray" on the machine with its descendants and waits until they are gone.
Status sweep_system_cores();

}  // namespace tolvany::proxy
