#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

#include "platform/sys_error.hpp"

extern char** environ;

namespace tolvany::platform {
namespace {

// Sole owner of one descriptor, with -1 for none. Copying is disabled because two owners would
// close the same number twice, and the second close could hit a descriptor opened since.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Writing through this pointer does not close a descriptor already held, so use it on an empty
    // Fd.
    int* out() { return &fd_; }

private:
    int fd_ = -1;
};

// Both ends close-on-exec, so children spawned meanwhile by other threads never hold them.
int make_pipe(Fd& r, Fd& w) {
    int fds[2];
    // Returns the errno value itself, with 0 for success; r and w stay untouched on failure.
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    *r.out() = fds[0];
    *w.out() = fds[1];
    return 0;
}

// Spawn settings shared by every child: default signal dispositions (SIGPIPE may be ignored in
// this process) and an empty signal mask.
class SpawnAttr {
public:
    SpawnAttr() {
        ::posix_spawnattr_init(&attr_);
        sigset_t def, mask;
        sigfillset(&def);
        sigemptyset(&mask);
        ::posix_spawnattr_setsigdefault(&attr_, &def);
        ::posix_spawnattr_setsigmask(&attr_, &mask);
        ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
    const posix_spawnattr_t* get() const { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&fa_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
    posix_spawn_file_actions_t* get() { return &fa_; }

private:
    posix_spawn_file_actions_t fa_;
};

// The result points into argv's strings, so argv must outlive it and stay unchanged.
std::vector<char*> c_argv(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    v.reserve(argv.size() + 1);
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    return v;
}

// A signal handler can interrupt waitpid, which then has to be repeated. The exit is collected
// here, so call this once per pid.
int wait_exit(pid_t pid, int& status) {
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid) return 0;
        if (errno != EINTR) return errno;
    }
}

// Arguments are passed as C strings, so a NUL would silently cut one short.
bool any_nul(const std::vector<std::string>& argv) {
    for (const auto& a : argv)
        if (has_nul(a)) return true;
    return false;
}

// What the intermediate process of start_detached reports on its pipe.
struct DetachNote {
    int kind;  // 0: started, value = pid; 1: setsid or fork failed, 2: exec failed; value = errno
    int value;
};

// Only async-signal-safe calls from here on: the caller may run many threads.
[[noreturn]] void exec_detached(int note_fd, const char* path, char* const* args) {
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
    }
    // Every descriptor above the standard three closes at exec, the note pipe included, so the
    // caller's read ends exactly when the program runs.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0) {
        rlimit rl{};
        long top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<long>(rl.rlim_cur) : 65536;
        for (long fd = 3; fd < top; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);  // SIGKILL, SIGSTOP refuse: harmless
    ::execve(path, args, environ);
    DetachNote n{2, errno};
    (void)!::write(note_fd, &n, sizeof n);
    ::_exit(127);
}

}  // namespace

Result<pid_t> start_detached(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(sys_error_text(EINVAL));
    if (any_nul(argv)) return fail(kNulInArgument);
    Fd note_r, note_w;
    if (int e = make_pipe(note_r, note_w)) return fail(sys_error_text(e));
    auto args = c_argv(argv);
    const char* path = argv[0].c_str();

    pid_t middle = ::fork();
    if (middle < 0) return fail(last_sys_error());
    if (middle == 0) {
        int fd = note_w.get();
        DetachNote n{0, 0};
        if (::setsid() < 0) {
            n = {1, errno};
        } else {
            pid_t pid = ::fork();
            if (pid == 0) exec_detached(fd, path, args.data());
            n = pid < 0 ? DetachNote{1, errno} : DetachNote{0, static_cast<int>(pid)};
        }
        (void)!::write(fd, &n, sizeof n);
        ::_exit(0);
    }
    note_w.reset();

    // Notes until every writer is gone: the intermediate has ended and the program has executed
    // (or failed to, which it reports first).
    std::optional<pid_t> started;
    int error = 0;
    for (;;) {
        DetachNote n{};
        ssize_t got = ::read(note_r.get(), &n, sizeof n);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof n)) break;
        if (n.kind == 0) started = static_cast<pid_t>(n.value);
        else error = n.value;
    }
    int status = 0;
    wait_exit(middle, status);
    if (error) return fail(sys_error_text(error));
    if (!started) return fail(sys_error_text(ECHILD));
    return *started;
}

// Blocks until both streams have ended and the program has exited. A descendant that keeps stdout
// or stderr open therefore prolongs the call.
Result<ProcessOutput> run_process(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail(sys_error_text(EINVAL));
    if (any_nul(argv)) return fail(kNulInArgument);
    Fd out_r, out_w, err_r, err_w;
    if (int e = make_pipe(out_r, out_w)) return fail(sys_error_text(e));
    if (int e = make_pipe(err_r, err_w)) return fail(sys_error_text(e));

    // Stdin comes from /dev/null, so a program that reads it gets end of file instead of waiting.
    // The dup2 steps must precede the closing of descriptors from 3 up, which removes the pipe
    // originals.
    FileActions fa;
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(fa.get(), out_w.get(), 1);
    ::posix_spawn_file_actions_adddup2(fa.get(), err_w.get(), 2);
    ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    SpawnAttr attr;

    auto args = c_argv(argv);
    pid_t pid = -1;
    // glibc reports a failed exec (missing file, no permission, bad format) as the return value.
    int rc = ::posix_spawn(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(), environ);
    // The write ends must be closed here before reading, or the streams would not end while this
    // process still held them.
    out_w.reset();
    err_w.reset();
    if (rc != 0) return fail(sys_error_text(rc));

    ProcessOutput result;
    // Both streams are watched together. Reading one to its end first could deadlock, with the
    // child blocked on the other, full pipe.
    pollfd fds[2] = {{out_r.get(), POLLIN, 0}, {err_r.get(), POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_streams = 2;
    char buf[65536];
    int read_error = 0;
    while (open_streams > 0) {
        int n = ::poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            read_error = errno;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // The pipes are blocking, so there is one read per readiness report; a second could
            // hang.
            ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                fds[i].fd = -1;  // end of stream (or a broken one): stop watching it
                --open_streams;
            }
        }
    }
    // Closed before the wait: if polling failed, a child still writing gets SIGPIPE or an error
    // instead of blocking on a full pipe while this process waits for it.
    out_r.reset();
    err_r.reset();

    int status = 0;
    if (int e = wait_exit(pid, status)) return fail(sys_error_text(e));
    // Reported only after the wait, so that a failed read leaves no zombie.
    if (read_error) return fail(sys_error_text(read_error));
    if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signaled = true;
        // Follows the shell convention: death by SIGKILL, signal 9, gives 137. The signaled flag
        // tells this apart from a program that exits with 137 itself.
        result.exit_code = 128 + WTERMSIG(status);
    }
    return result;
}

// Success means that the handler was started; its exit code is not reported.
Status open_with_default_handler(const std::string& target) {
    std::vector<std::string> argv;
    if (const char* h = std::getenv("TOLVANY_OPEN_HANDLER"); h && *h) {
        argv = {h, target};
    } else {
        argv = {"gio", "open", "--", target};  // a path that begins with "-" is no option
    }
    if (any_nul(argv)) return fail(kNulInArgument);

    FileActions fa;
    ::posix_spawn_file_actions_addopen(fa.get(), 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_addclosefrom_np(fa.get(), 3);
    SpawnAttr attr;
    auto args = c_argv(argv);
    pid_t pid = -1;
    // Unlike run_process(), this searches PATH, because "gio" is a bare name.
    int rc = ::posix_spawnp(&pid, argv[0].c_str(), fa.get(), attr.get(), args.data(), environ);
    if (rc != 0) return fail(sys_error_text(rc));
    // Not watched; reaped in the background so that it leaves no zombie behind.
    std::thread([pid] {
        int status;
        wait_exit(pid, status);
    }).detach();
    return ok_status();
}

}  // namespace tolvany::platform
