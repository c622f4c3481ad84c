#pragma once
// Test helpers: one call through the real dispatcher with a headless reply sink.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <mutex>
#include <vector>

#include "core/call.hpp"
#include "core/reply.hpp"

namespace tolvany::test {

// Passes one call (args: a JSON object text) through invoke_handler and waits for its one reply.
// A call that is not answered within `timeout` yields Reply::error("<no reply>").
Reply call(std::string_view cmd, std::string_view args_json = "{}",
           std::chrono::milliseconds timeout = std::chrono::minutes(3), std::string window = "main");

// Collects every reply it is given (a call must give exactly one).
class ReplyCollector final : public ReplySink {
public:
    void deliver(Reply r) override {
        std::lock_guard lock(mu_);
        replies_.push_back(std::move(r));
        cv_.notify_all();
    }
    // The first reply, waiting up to a minute for it; Reply::error("<no reply>") when none came.
    Reply wait() {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(60), [this] { return !replies_.empty(); });
        return replies_.empty() ? Reply::error("<no reply>") : replies_.front();
    }
    std::size_t count() {
        std::lock_guard lock(mu_);
        return replies_.size();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<Reply> replies_;
};

// A fresh folder under the temporary folder, removed with its contents at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A TCP socket bound to a free port of 127.0.0.1 (its port in `port`), listening when `backlog` > 0.
int bind_loopback(int backlog, std::uint16_t* port);

// Field `n` of /proc/PID/stat, counted from the state (1) on: 2 parent, 3 process group, 4 session;
// -1 when the process is gone.
long proc_stat_field(int pid, int n);
// The process exists and has not ended (a zombie has ended).
bool process_running(int pid);

// For raw servers in tests: reads from a connection until the request head has ended (or the
// connection has); writes all of `bytes` (until the peer goes away).
void read_request_head(int fd);
void write_all(int fd, std::string_view bytes);

// Directory of the source tree (TOLVANY_SOURCE_DIR, set by CTest).
std::filesystem::path source_dir();

}  // namespace tolvany::test
