#pragma once
// The running proxy cores of this program, one per local port, and the machine-wide sweep.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "net/loopback.hpp"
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
    // Takes the port's child out and stops it on the blocking pool, so the caller can answer first.
    void remove_later(std::uint16_t port);
    // Waits until the stops that remove_later handed off for the port have ended.
    void await_stops(std::uint16_t port);
    // Takes every child out and stops all of them; also waits for every stop still under way.
    void kill_all();
    std::size_t size();
    // Pids of the cores in the table.
    std::set<int> pids();

private:
    std::mutex mu_;
    std::condition_variable stopped_;
    std::unordered_map<std::uint16_t, CoreEntry> map_;
    std::map<std::uint16_t, int> stopping_;  // port -> stops under way
};

CoreTable& core_processes();

using net::port_is_free;

// Starts the core on a configuration file (port check, sweep and one retry as needed). The sweeps
// spare the cores of the table.
Result<CoreChild> start_proxy_core(const std::string& program, const std::string& config, std::uint16_t port);

// Ends every process that runs the core program `program` (compared by /proc/PID/exe, so another
// program's "xray" is never touched), with its descendants, except the pids in `spare`, and waits
// until they are gone.
Status sweep_system_cores(const std::string& program, const std::set<int>& spare = {});

}  // namespace tolvany::proxy
