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
#include "node_peer.hpp"
#include "testkit.hpp"

namespace tolvany::test::edge_tts {
namespace {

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
    auto s = spawn_with_stdout(argv, extra_env);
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
    std::vector<std::string> argv = {"--certs",        f.dir.string(),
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
    peer_ = std::make_unique<NodePeer>("edge_tts/server.js", argv);
}

Peer::~Peer() = default;

nlohmann::json Peer::settings(std::uint64_t timeout_ms, std::uint64_t connect_timeout_ms) const {
    return {{"edge_tts",
             {{"host", "localhost"},
              {"port", port()},
              {"timeout_ms", timeout_ms},
              {"connect_timeout_ms", connect_timeout_ms}}}};
}

std::vector<nlohmann::json> Peer::events() { return peer_->events(); }

std::optional<nlohmann::json> Peer::wait_event(const std::string& name, std::chrono::milliseconds timeout) {
    return peer_->wait_for([&](const nlohmann::json& e) { return e.value("event", "") == name; }, timeout);
}

std::vector<nlohmann::json> Peer::stats(std::size_t processes) {
    auto stats_of = [](const std::vector<nlohmann::json>& events) {
        std::vector<nlohmann::json> out;
        for (const auto& e : events)
            if (e.value("event", "") == "stats") out.push_back(e);
        return out;
    };
    const std::size_t before = stats_of(peer_->events()).size();
    peer_->signal(SIGUSR2);
    peer_->wait_all([&](const auto& events) { return stats_of(events).size() >= before + processes; },
                    std::chrono::seconds(5));
    auto all = stats_of(peer_->events());
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(before, all.size())), all.end()};
}

}  // namespace tolvany::test::edge_tts
