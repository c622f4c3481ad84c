#pragma once
// Long-lived child processes: started from an argument vector (no shell, none of our descriptors
// inherited), in a process group of their own, their output drained for their whole life by a
// reader thread, and reaped by waiting on their own pid only.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/result.hpp"

namespace tolvany::platform {

class Child {
public:
    enum class Line { line, timeout, closed };

    // Starts argv[0] (a path, no PATH search) with argv. Standard input is inherited; standard output
    // and standard error go to pipes read by the child's reader thread. Standard-output lines are kept
    // for next_line() until stop_line_capture(); everything else is read and discarded.
    static Result<std::unique_ptr<Child>> start(const std::vector<std::string>& argv);

    // Terminates the process group if it still runs, then waits until the child has been reaped.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Next standard-output line (without its line break). `timeout` when none arrived within `wait`;
    // `closed` when the output has ended and every kept line was taken.
    Line next_line(std::string& line, std::chrono::milliseconds wait);
    // From now on output lines are discarded (the pipes are still drained).
    void stop_line_capture();

    // Whether the process has exited (non-blocking).
    bool exited();
    // Whether the process has exited and its output has ended (no more lines can come).
    bool finished();
    // SIGKILL to the child's process group (and the child itself); does not wait. No-op once reaped.
    void terminate() noexcept;
    // Blocks until the child has been reaped; returns its wait status.
    int wait() noexcept;

private:
    Child() = default;
    void run_reader();
    void reap_locked(bool block);
    void feed(const char* data, std::size_t n);

    pid_t pid_ = -1;
    int out_fd_ = -1, err_fd_ = -1, pid_fd_ = -1;
    int wake_r_ = -1, wake_w_ = -1;

    std::mutex mu_;
    std::condition_variable cv_;
    bool reaped_ = false;
    int status_ = 0;
    bool out_closed_ = false;
    bool capture_ = true;
    bool quit_ = false;
    std::string partial_;
    std::deque<std::string> lines_;
    std::thread reader_;
};

}  // namespace tolvany::platform
