#include "command/proxy/core_processes.hpp"

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "core/runtime.hpp"
#include "platform/procfs.hpp"

namespace tolvany::proxy {
namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(500);

void stop_all(std::vector<CoreChild>& children) {
    for (auto& c : children) c->terminate();  // signal all first, then wait for each
    children.clear();
}

}  // namespace

std::optional<CoreTable::Running> CoreTable::running(std::uint16_t port) {
    // Declared before the lock, so it is destroyed after the unlock and releasing the child does
    // not hold up other threads.
    CoreChild gone;
    std::lock_guard lock(mu_);
    auto it = map_.find(port);
    if (it == map_.end()) return std::nullopt;
    if (!it->second.child->exited()) return Running{it->second.child->pid(), it->second.link};
    gone = std::move(it->second.child);  // exited: the entry goes (reaped already, so this is quick)
    map_.erase(it);
    return std::nullopt;
}

void CoreTable::register_core(std::uint16_t port, CoreChild child, std::string link) {
    CoreChild old;
    {
        std::lock_guard lock(mu_);
        // Creates an empty entry for a new port, so `old` stays null; for a known port the earlier
        // child is destroyed when the function ends, outside the lock.
        auto& e = map_[port];
        old = std::move(e.child);
        e.child = std::move(child);
        e.link = std::move(link);
    }
}

void CoreTable::remove(std::uint16_t port) {
    CoreChild old;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(port);
        if (it == map_.end()) return;
        old = std::move(it->second.child);
        map_.erase(it);
    }
}

void CoreTable::remove_later(std::uint16_t port) {
    std::shared_ptr<platform::Child> old;
    {
        std::lock_guard lock(mu_);
        auto it = map_.find(port);
        if (it == map_.end()) return;
        old = std::move(it->second.child);
        map_.erase(it);
        // Counted under the same lock as the erase, so no waiter can find the port gone from the
        // map while its stop is not yet counted.
        ++stopping_[port];
    }
    rt::spawn_blocking([this, port, old]() mutable {
        old.reset();  // the last owner: terminates the group and waits for it
        std::lock_guard lock(mu_);
        // The waiters test for a missing key or an empty map, so a zero must not stay behind: two
        // stops of one port go 2, 1, then erased.
        if (--stopping_[port] == 0) stopping_.erase(port);
        stopped_.notify_all();
    });
}

void CoreTable::await_stops(std::uint16_t port) {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [&] { return stopping_.count(port) == 0; });
}

void CoreTable::kill_all() {
    std::vector<CoreChild> all;
    {
        std::lock_guard lock(mu_);
        for (auto& [port, e] : map_) all.push_back(std::move(e.child));
        map_.clear();
    }
    stop_all(all);
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [&] { return stopping_.empty(); });
}

std::set<int> CoreTable::pids() {
    std::lock_guard lock(mu_);
    std::set<int> out;
    for (auto& [port, e] : map_)
        if (e.child) out.insert(e.child->pid());
    return out;
}

std::size_t CoreTable::size() {
    std::lock_guard lock(mu_);
    return map_.size();
}

CoreTable& core_processes() {
    static CoreTable* table = new CoreTable();  // never destroyed: cores may be stopped at exit
    return *table;
}

// Both sweeps spare just the pids in the table; the returned child is not among them until the
// caller registers it.
Result<CoreChild> start_proxy_core(const std::string& program, const std::string& config, std::uint16_t port) {
    core_processes().await_stops(port);  // a core of this port that is still being stopped
    if (!port_is_free(port)) {
        (void)sweep_system_cores(program, core_processes().pids());
        std::this_thread::sleep_for(kRetryPause);
        if (!port_is_free(port)) return fail(fmt::format("端口 {} 仍被占用，无法启动xray", port));
    }
    const std::vector<std::string> argv{program, "run", "-c", config};
    auto first = platform::Child::start(argv);
    if (first) return std::move(*first);
    (void)sweep_system_cores(program, core_processes().pids());
    std::this_thread::sleep_for(kRetryPause);
    auto second = platform::Child::start(argv);
    if (second) return std::move(*second);
    return fail(fmt::format("启动xray失败 (重试后): {} (原始错误: {})", second.error(), first.error()));
}

Status sweep_system_cores(const std::string& program, const std::set<int>& spare) {
    auto pids = platform::find_processes_by_executable(program);
    if (!pids) return fail(fmt::format("执行tasklist失败: {}", pids.error()));
    for (pid_t pid : *pids)
        if (!spare.count(pid)) platform::kill_process_tree(pid);
    return ok_status();
}

}  // namespace tolvany::proxy
