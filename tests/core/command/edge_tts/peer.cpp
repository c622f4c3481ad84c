#include "peer.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "core/settings.hpp"
#include "testkit.hpp"

extern char** environ;

namespace tolvany::test::edge_tts {
namespace {

struct Spawned {
    pid_t pid;
    int out;  // read end of the child's standard output
};

Spawned spawn(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    int fds[2];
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
    for (const auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw std::runtime_error("cannot start " + argv[0]);
    }
    return {pid, fds[0]};
}

std::string read_all(int fd) {
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

PeerFiles make_files() {
    static TempDir dir;  // lives until the program ends
    PeerFiles f;
    f.dir = dir.path();
    auto r = run_program({"sh", (peers_dir() / "make_fixtures.sh").string(), f.dir.string()});
    if (r.exit_code != 0) throw std::runtime_error("make_fixtures.sh failed");
    f.audio = f.dir / "speech.mp3";
    f.values = f.dir / "values.json";
    std::ofstream(f.values) << tolvany::setting("edge_tts.token")->dump();
    f.client_token = tolvany::setting_text("edge_tts.trusted_client_token");
    f.origin = tolvany::setting_text("edge_tts.origin");
    f.version = tolvany::setting_text("edge_tts.browser_version");
    const std::string ca = (f.dir / "ca.pem").string();
    ::setenv("SSL_CERT_FILE", ca.c_str(), 1);
    ::setenv("NODE_EXTRA_CA_CERTS", ca.c_str(), 1);
    return f;
}

}  // namespace

std::filesystem::path peers_dir() { return source_dir() / "tests" / "peers" / "edge_tts"; }

const PeerFiles& peer_files() {
    static const PeerFiles files = make_files();
    return files;
}

ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env) {
    auto s = spawn(argv, extra_env);
    ProgramResult r;
    r.out = read_all(s.out);
    ::close(s.out);
    int status = 0;
    while (::waitpid(s.pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Peer::Peer(const std::string& scenario, const std::vector<std::string>& extra) {
    const auto& f = peer_files();
    std::vector<std::string> argv = {"node",           (peers_dir() / "server.js").string(),
                                     "--certs",        f.dir.string(),
                                     "--audio",        f.audio.string(),
                                     "--values",       f.values.string(),
                                     "--client-token", f.client_token,
                                     "--origin",       f.origin,
                                     "--version",      f.version,
                                     "--scenario",     scenario};
    bool host_given = false;
    for (const auto& e : extra) host_given |= e == "--host";
    argv.insert(argv.end(), extra.begin(), extra.end());
    // The Host header carries the port, which is known only once the peer listens: the peer
    // checks it against "localhost:<its port>" unless told otherwise.
    if (!host_given) argv.insert(argv.end(), {"--host", "auto"});
    auto s = spawn(argv, {});
    pid_ = s.pid;
    // First line: the port.
    std::string line;
    char c;
    while (::read(s.out, &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(s.out);
        throw std::runtime_error("the read-aloud peer did not start");
    }
    reader_ = std::thread([this, fd = s.out] {
        std::string buf;
        char chunk[4096];
        for (;;) {
            ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = buf.find('\n')) != std::string::npos) {
                auto j = nlohmann::json::parse(buf.substr(0, nl), nullptr, false);
                buf.erase(0, nl + 1);
                std::lock_guard lock(mu_);
                if (!j.is_discarded()) events_.push_back(std::move(j));
                cv_.notify_all();
            }
        }
        ::close(fd);
    });
}

Peer::~Peer() {
    ::kill(pid_, SIGTERM);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (reader_.joinable()) reader_.join();
}

nlohmann::json Peer::settings(std::uint64_t timeout_ms, std::uint64_t connect_timeout_ms) const {
    return {{"edge_tts",
             {{"host", "localhost"},
              {"port", port_},
              {"timeout_ms", timeout_ms},
              {"connect_timeout_ms", connect_timeout_ms}}}};
}

std::vector<nlohmann::json> Peer::events() {
    std::lock_guard lock(mu_);
    return events_;
}

std::optional<nlohmann::json> Peer::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    std::optional<nlohmann::json> found;
    cv_.wait_for(lock, timeout, [&] {
        for (const auto& e : events_)
            if (e.value("event", "") == name) {
                found = e;
                return true;
            }
        return false;
    });
    return found;
}

std::vector<nlohmann::json> Peer::stats(std::size_t processes) {
    auto count = [this] {
        std::size_t n = 0;
        for (const auto& e : events_) n += e.value("event", "") == "stats";
        return n;
    };
    std::unique_lock lock(mu_);
    const std::size_t before = count();
    ::kill(pid_, SIGUSR2);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return count() >= before + processes; });
    std::vector<nlohmann::json> out;
    std::size_t seen = 0;
    for (const auto& e : events_)
        if (e.value("event", "") == "stats" && seen++ >= before) out.push_back(e);
    return out;
}

}  // namespace tolvany::test::edge_tts
