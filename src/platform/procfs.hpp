#pragma once
// Processes of the whole machine, found through /proc.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvany::platform {

struct ProcessInfo {
    pid_t pid = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    unsigned long long start_time = 0;  // clock ticks since boot; tells a reused pid apart
    std::string name;                   // the process name (the executed file's base name)
    char state = '?';
};

// Every live process (zombies left out). Fails with the system error text when /proc cannot be read.
Result<std::vector<ProcessInfo>> list_processes();

// Pids of the live processes whose name is exactly `name`.
Result<std::vector<pid_t>> find_processes_by_name(std::string_view name);

// Pids of the live processes that run the executable file at `path`: /proc/PID/exe is that very
// file (same device and inode), so a program of the same name elsewhere never counts. Processes
// whose executable cannot be examined are left out; none when `path` does not exist.
Result<std::vector<pid_t>> find_processes_by_executable(const std::string& path);

// The command line of `pid` as it was executed (/proc/PID/cmdline split at its NUL bytes). Fails
// with the system error text when it cannot be read (the process is gone, or is not ours to see);
// a zombie, a kernel thread or a process in the middle of executing a program has an empty one. At most `max_bytes` are read.
Result<std::vector<std::string>> read_cmdline(pid_t pid, std::size_t max_bytes = 1 << 20);

// Waits (at most `limit`) until no live process is left in process group `pgid`.
bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit);

// Ends `pid` and all its descendants with SIGKILL and waits (at most `limit`) until every one of
// them has terminated. Processes we may not signal are skipped. Returns how many were signalled.
std::size_t kill_process_tree(pid_t pid, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace tolvany::platform
