/*
 * Runs Node scripts as child processes and turns the lines they print into JSON events that a test
 * can wait for. The constructor reads the first line itself, then hands the pipe to a reader
 * thread, which appends each later line to a list under a mutex and wakes the waiters. The waiting
 * methods search the whole list again at each wake-up, so an event that came before the call is
 * not missed. Destruction ends the process first, which closes the pipe and lets the reader
 * finish.
 */
#include "node_peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "testkit.hpp"

extern char** environ;

namespace tolvany::test {
Spawned spawn_with_stdout(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends from being inherited by started programs. The copy that dup2
    // makes on descriptor 1 does not carry the flag, so the child keeps just that one.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    env_store.insert(env_store.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> env;
    // The pointers are taken only once `env_store` is complete, since adding strings could move
    // the earlier ones.
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    // The parent's write end is closed next; while it stayed open, a reader would never see the
    // end of the output.
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return {pid, fds[0]};
}

NodePeer::NodePeer(const std::string& script, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"node", (source_dir() / "tests" / "peers" / script).string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto spawned = spawn_with_stdout(argv);
    pid_ = spawned.pid;
    const int fd = spawned.out;
    std::string line;
    // Reading one byte at a time stops exactly at the line break and leaves the following events
    // in the pipe for the reader thread.
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    hello_ = nlohmann::json::parse(line, nullptr, false);
    // A bare 9000 becomes {"port": 9000}, so port() works for both forms of greeting.
    if (hello_.is_number_integer()) hello_ = {{"port", hello_}};
    // A constructor that throws gets no destructor call, so the process and the descriptor are
    // released here.
    if (!hello_.is_object()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(fd);
        throw std::runtime_error("the peer " + script + " did not start");
    }
    reader_ = std::thread([this, fd] {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            // One read may bring several lines or part of one. After `{"a":1}`, a line break and
            // `{"b"`, one event is stored and the rest waits in `buf` for more.
            while ((nl = buf.find('\n')) != std::string::npos) {
                auto j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
                buf.erase(0, nl + 1);
                std::lock_guard lock(mu_);
                // Lines that are not JSON are skipped without an error.
                if (!j.is_discarded()) events_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
        ::close(fd);
    });
}

NodePeer::~NodePeer() {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The thread uses this object's members, so it has to end before they are destroyed.
    if (reader_.joinable()) reader_.join();
}

std::vector<nlohmann::json> NodePeer::events() {
    std::lock_guard lock(mu_);
    return events_;
}

// `pred` runs with the mutex held, so it must not call events() or a waiting method of the same
// peer.
std::optional<nlohmann::json> NodePeer::wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (pred(e)) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

bool NodePeer::wait_all(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return pred(events_); });
}

void NodePeer::signal(int sig) const { ::kill(pid_, sig); }

void make_test_certs(const std::string& dir) {
    std::string cmd = "sh '" + (source_dir() / "tests" / "peers" / "tls" / "make_ca.sh").string() + "' '" + dir +
                      "' server 'DNS:localhost,IP:127.0.0.1,IP:::1'";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make_ca.sh failed");
}

}  // namespace tolvany::test
