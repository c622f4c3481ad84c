#include "platform/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/procfs.hpp"
#include "platform/sys_error.hpp"

extern char** environ;

namespace tolvany::platform {
namespace {

// Called through syscall(): the glibc header for these lacks C linkage for C++.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

// Once this many lines wait unread, newer ones are dropped and the older ones stay.
constexpr std::size_t kMaxKeptLines = 4096;
constexpr std::size_t kMaxLine = 1 << 20;

// Resetting to -1 makes a second call harmless, which matters because the reader closes streams
// that the destructor closes again.
void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Ties the two spawn objects to a scope, so that the early returns in start() release them too.
struct SpawnParts {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    SpawnParts() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~SpawnParts() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Result<std::unique_ptr<Child>> Child::start(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(sys_error_text(EINVAL));
    int out[2] = {-1, -1}, err[2] = {-1, -1}, wake[2] = {-1, -1};
    auto close_all = [&] {
        for (int* p : {out, err, wake}) {
            close_fd(p[0]);
            close_fd(p[1]);
        }
    };
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(wake, O_CLOEXEC) != 0) {
        // Taken before close_all(), since close() may overwrite errno.
        std::string e = last_sys_error();
        close_all();
        return fail(e);
    }

    SpawnParts sp;
    // The pipes are close-on-exec, but the copies made by dup2 are not, so they survive the exec
    // as stdout and stderr. Stdin is left as inherited.
    posix_spawn_file_actions_adddup2(&sp.fa, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&sp.fa, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&sp.fa, 3);
    // Own process group, so that stopping it also ends whatever it started; signals back to defaults.
    posix_spawnattr_setflags(&sp.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // Group 0 means a new group whose id is the child's own pid; terminate() and the destructor
    // rely on this when they signal -pid_.
    posix_spawnattr_setpgroup(&sp.attr, 0);
    sigset_t none, defaults;
    sigemptyset(&none);
    // The mask would otherwise be inherited from the calling thread, and signals blocked there
    // would stay blocked in the child.
    posix_spawnattr_setsigmask(&sp.attr, &none);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGCHLD, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM})
        sigaddset(&defaults, s);
    posix_spawnattr_setsigdefault(&sp.attr, &defaults);

    // These pointers borrow the strings in argv, which must stay unchanged until the spawn
    // returns. The list ends with a null pointer, as exec requires.
    std::vector<char*> cargv;
    cargv.reserve(argv.size() + 1);
    for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
    cargv.push_back(nullptr);

    pid_t pid = -1;
    // argv[0] is taken as a path, without a search through PATH. The error comes back as the
    // return value, not in errno.
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &sp.fa, &sp.attr, cargv.data(), environ);
    if (rc != 0) {
        close_all();
        return fail(sys_error_text(rc));
    }
    // The child now holds its own write ends. If this process kept its copies, the reader would
    // never see end of output.
    close_fd(out[1]);
    close_fd(err[1]);
    ::fcntl(out[0], F_SETFL, ::fcntl(out[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(err[0], F_SETFL, ::fcntl(err[0], F_GETFL) | O_NONBLOCK);
    ::fcntl(wake[0], F_SETFL, ::fcntl(wake[0], F_GETFL) | O_NONBLOCK);

    // From here on the Child owns the descriptors. The reader starts last because it uses these
    // fields at once, and it may hold a raw pointer because the destructor joins it.
    std::unique_ptr<Child> c(new Child());
    c->pid_ = pid;
    c->out_fd_ = out[0];
    c->err_fd_ = err[0];
    c->wake_r_ = wake[0];
    c->wake_w_ = wake[1];
    c->pid_fd_ = open_pidfd(pid);  // -1 on old kernels: the reader then polls for the exit
    c->reader_ = std::thread([p = c.get()] { p->run_reader(); });
    return c;
}

// The kill comes first because the reader leaves its loop only after the exit has been collected.
// The byte on the wake pipe then interrupts a poll that could otherwise sleep on, for example
// while a grandchild holds stdout open.
Child::~Child() {
    if (pid_ <= 0) return;
    terminate();
    {
        std::lock_guard lock(mu_);
        quit_ = true;
    }
    char b = 1;
    [[maybe_unused]] auto n = ::write(wake_w_, &b, 1);
    if (reader_.joinable()) reader_.join();
    // Whatever the child started in its group ends with it, also when the child itself exited first
    // (the group id cannot be reused while a member is left).
    if (::kill(-pid_, 0) == 0) {
        ::kill(-pid_, SIGKILL);
        wait_group_gone(pid_, std::chrono::seconds(2));
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
    close_fd(pid_fd_);
    close_fd(wake_r_);
    close_fd(wake_w_);
}

// Needs mu_ held. Without block, a child that still runs gives 0 from waitpid and nothing changes.
// Once reaped_ is set the pid is not waited for again, since the system may reuse it.
void Child::reap_locked(bool block) {
    if (reaped_) return;
    int st = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    } while (r < 0 && errno == EINTR);
    // ECHILD means the status is no longer available to collect. The child then counts as ended,
    // with status -1, so that wait() does not hang.
    if (r == pid_ || (r < 0 && errno == ECHILD)) {
        reaped_ = true;
        status_ = r == pid_ ? st : -1;
        cv_.notify_all();
    }
}

void Child::feed(const char* data, std::size_t n) {
    // Called with mu_ held.
    if (!capture_) return;
    for (std::size_t i = 0; i < n; ++i) {
        char ch = data[i];
        if (ch == '\n' || partial_.size() >= kMaxLine) {
            if (lines_.size() < kMaxKeptLines) lines_.push_back(std::move(partial_));
            partial_.clear();
            if (ch == '\n') continue;
        }
        partial_.push_back(ch);
    }
}

void Child::run_reader() {
    char buf[8192];
    for (;;) {
        pollfd fds[4];
        int nf = 0, i_out = -1, i_err = -1, i_pid = -1;
        bool reaped, quit;
        {
            std::lock_guard lock(mu_);
            reaped = reaped_;
            quit = quit_;
        }
        if (reaped && (quit || (out_fd_ < 0 && err_fd_ < 0))) break;
        if (out_fd_ >= 0) fds[i_out = nf++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0) fds[i_err = nf++] = {err_fd_, POLLIN, 0};
        fds[nf++] = {wake_r_, POLLIN, 0};
        if (!reaped && pid_fd_ >= 0) fds[i_pid = nf++] = {pid_fd_, POLLIN, 0};
        int timeout = (!reaped && pid_fd_ < 0) ? 100 : -1;
        int pr = ::poll(fds, nf, timeout);
        if (pr < 0 && errno != EINTR) timeout = 100;  // should not happen; fall back to a slow loop

        auto drain = [&](int& fd, bool keep) {
            for (;;) {
                ssize_t n = ::read(fd, buf, sizeof buf);
                if (n > 0) {
                    if (keep) {
                        {
                            std::lock_guard lock(mu_);
                            feed(buf, static_cast<std::size_t>(n));
                        }
                        // After the unlock: a woken reader of lines does not wait for the lock again.
                        cv_.notify_all();
                    }
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && errno == EAGAIN) return;
                // End of output (or a read error, treated alike).
                close_fd(fd);
                if (keep) {
                    std::lock_guard lock(mu_);
                    if (capture_ && !partial_.empty() && lines_.size() < kMaxKeptLines)
                        lines_.push_back(std::move(partial_));
                    partial_.clear();
                    out_closed_ = true;
                    cv_.notify_all();
                }
                return;
            }
        };
        if (pr > 0 && i_out >= 0 && fds[i_out].revents) drain(out_fd_, true);
        if (pr > 0 && i_err >= 0 && fds[i_err].revents) drain(err_fd_, false);
        {
            char w[64];
            while (::read(wake_r_, w, sizeof w) > 0) {
            }
        }
        if (pr == 0 || (i_pid >= 0 && fds[i_pid].revents) || pid_fd_ < 0) {
            std::lock_guard lock(mu_);
            reap_locked(false);
        }
    }
    std::lock_guard lock(mu_);
    if (out_fd_ >= 0 || !out_closed_) {
        out_closed_ = true;
        cv_.notify_all();
    }
}

// Queued lines come before the closed state, so output is still delivered after the stream has
// ended. The line argument is changed only when Line::line is returned.
Child::Line Child::next_line(std::string& line, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !lines_.empty() || out_closed_; });
    if (!lines_.empty()) {
        line = std::move(lines_.front());
        lines_.pop_front();
        return Line::line;
    }
    return out_closed_ ? Line::closed : Line::timeout;
}

// The reader goes on draining stdout after this, so the child does not block, but feed() drops the
// data.
void Child::stop_line_capture() {
    std::lock_guard lock(mu_);
    capture_ = false;
    lines_.clear();
    partial_.clear();
}

bool Child::exited() {
    std::lock_guard lock(mu_);
    reap_locked(false);
    return reaped_;
}

// Stricter than exited(): a grandchild that inherited stdout can keep it open after the child has
// ended.
bool Child::finished() {
    std::lock_guard lock(mu_);
    reap_locked(false);
    return reaped_ && out_closed_;
}

// The group signal reaches descendants that stayed in the group; the second one covers a child
// that moved to another group. Reaping also needs mu_, so it cannot free the pid between the check
// and the signals.
void Child::terminate() noexcept {
    std::lock_guard lock(mu_);
    if (reaped_) return;  // the pid may already belong to someone else
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
}

// Relies on the reader, or a call to exited() or finished(), to collect the exit. The result is
// the raw wait status: exit code 3 gives 768, death by SIGKILL gives 9.
int Child::wait() noexcept {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reaped_; });
    return status_;
}

}  // namespace tolvany::platform
