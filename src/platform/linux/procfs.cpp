/*
 * Takes snapshots of /proc and builds lookups, a group wait and a tree kill on them.
 * list_processes walks the numeric folders, parses each through read_stat and drops processes that
 * have ended; the name and executable searches, wait_group_gone and kill_process_tree all start
 * from that list. A snapshot ages at once, so a process that vanishes midway is skipped instead of
 * failing the call, and the tree kill compares start times again before it signals. Nothing is
 * kept between calls.
 */
#include "platform/procfs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/sys_error.hpp"

namespace tolvany::platform {
namespace {

// Called through syscall(): the glibc header for these lacks C linkage for C++.
inline int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
inline int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Reads /proc/<pid>/stat. The name sits in parentheses and may itself hold spaces or ")".
bool read_stat(pid_t pid, ProcessInfo& out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    if (!std::getline(in, s)) return false;
    auto open = s.find('(');
    // The last ")" closes the name, because only a state letter and numbers follow it: "7 (a) b) S
    // 1" gives the name "a) b".
    auto close = s.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    out.pid = pid;
    out.name = s.substr(open + 1, close - open - 1);
    std::istringstream rest(s.substr(close + 1));
    std::string field;
    // Pid and name are cut off, so f[0] is the line's third field, the state, and f[19] is its
    // 22nd, the start time.
    std::vector<std::string> f;
    while (rest >> field && f.size() < 20) f.push_back(field);
    // pid and name are already set by now, so `out` is half filled when this returns false.
    if (f.size() < 20) return false;
    out.state = f[0].empty() ? '?' : f[0][0];
    out.ppid = static_cast<pid_t>(std::strtol(f[1].c_str(), nullptr, 10));
    out.pgrp = static_cast<pid_t>(std::strtol(f[2].c_str(), nullptr, 10));
    out.start_time = std::strtoull(f[19].c_str(), nullptr, 10);
    return true;
}

bool gone(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

}  // namespace

Result<std::vector<ProcessInfo>> list_processes() {
    DIR* d = ::opendir("/proc");
    if (!d) return fail(last_sys_error());
    std::vector<ProcessInfo> out;
    while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // "self" parses to 0 and "12ab" stops before its end; only whole positive numbers pass as
        // processes.
        if (pid <= 0 || !end || *end) continue;
        ProcessInfo p;
        if (read_stat(static_cast<pid_t>(pid), p) && !gone(p.state)) out.push_back(std::move(p));
    }
    ::closedir(d);
    return out;
}

Result<std::vector<pid_t>> find_processes_by_name(std::string_view name) {
    auto all = list_processes();
    if (!all) return fail(all.error());
    std::vector<pid_t> out;
    for (const auto& p : *all)
        if (p.name == name) out.push_back(p.pid);
    return out;
}

Result<std::vector<pid_t>> find_processes_by_executable(const std::string& path) {
    struct stat want{};
    if (::stat(path.c_str(), &want) != 0) return std::vector<pid_t>{};
    auto all = list_processes();
    if (!all) return fail(all.error());
    std::vector<pid_t> out;
    for (const auto& p : *all) {
        struct stat st{};
        // stat follows the link to the file the process runs.
        if (::stat(("/proc/" + std::to_string(p.pid) + "/exe").c_str(), &st) == 0 && st.st_dev == want.st_dev &&
            st.st_ino == want.st_ino)
            out.push_back(p.pid);
    }
    return out;
}

Result<std::vector<std::string>> read_cmdline(pid_t pid, std::size_t max_bytes) {
    int fd = ::open(("/proc/" + std::to_string(pid) + "/cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(last_sys_error());
    std::string raw;
    char buf[8192];
    while (raw.size() < max_bytes) {
        ssize_t n = ::read(fd, buf, std::min(sizeof buf, max_bytes - raw.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            ::close(fd);
            return fail(sys_error_text(e));
        }
        if (n == 0) break;
        raw.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        // The byte limit can cut the last argument off before its NUL; what was read of it is
        // still returned.
        if (end == std::string::npos) end = raw.size();
        args.push_back(raw.substr(start, end - start));
        // Empty arguments are kept and the final NUL adds none: "a\0\0b\0" gives "a", "" and "b".
        start = end + 1;
    }
    return args;
}

bool wait_group_gone(pid_t pgid, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Signal 0 only probes, and the negative number addresses the whole group, so `pgid` must
        // be above 1. Zombies still count as members here, which is why the scan below has the
        // last word.
        if (::kill(-pgid, 0) != 0 && errno == ESRCH) return true;
        auto all = list_processes();  // zombies are left out: they have ended
        if (!all) return false;
        bool any = false;
        for (const auto& p : *all) any = any || p.pgrp == pgid;
        if (!any) return true;
        // Checked after the scan, so even a zero limit gets one real look.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::size_t kill_process_tree(pid_t root, std::chrono::milliseconds limit) {
    auto all = list_processes();
    if (!all) return 0;
    std::multimap<pid_t, const ProcessInfo*> children;
    const ProcessInfo* top = nullptr;
    for (const auto& p : *all) {
        children.emplace(p.ppid, &p);
        if (p.pid == root) top = &p;
    }
    if (!top) return 0;
    std::vector<const ProcessInfo*> tree{top};
    // Breadth first over a list that grows as it is walked, hence the index: push_back may
    // invalidate iterators. With 11 and 12 under 10 and 13 under 11, the order is 10, 11, 12, 13.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        auto [b, e] = children.equal_range(tree[i]->pid);
        for (auto it = b; it != e; ++it) tree.push_back(it->second);
    }

    // A pidfd pins the process: once its start time is confirmed, the signal cannot reach a newcomer
    // that reused the pid, and the descriptor turns readable when the process has terminated.
    std::vector<pollfd> waits;
    std::size_t signalled = 0;
    for (const auto* p : tree) {
        // Opened before the start time is read again; in the other order the pid could change
        // hands between the check and the open.
        int fd = open_pidfd(p->pid);
        if (fd < 0) continue;
        ProcessInfo now;
        if (!read_stat(p->pid, now) || now.start_time != p->start_time ||
            pidfd_signal(fd, SIGKILL) != 0) {
            ::close(fd);
            continue;
        }
        ++signalled;
        waits.push_back({fd, POLLIN, 0});
    }
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::size_t done = 0;
    while (done < waits.size()) {
        // Recomputed each round, so interruptions and early finishers do not stretch the limit.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        int r = ::poll(waits.data(), waits.size(), static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (auto& w : waits) {
            if (w.fd >= 0 && w.revents) {
                ::close(w.fd);
                w.fd = -1;  // poll ignores negative descriptors
                ++done;
            }
        }
    }
    // On a timeout these were signalled but not seen to end; they still count in the result.
    for (auto& w : waits)
        if (w.fd >= 0) ::close(w.fd);
    return signalled;
}

}  // namespace tolvany::platform
