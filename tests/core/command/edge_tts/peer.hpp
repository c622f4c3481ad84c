#pragma once
// The read-aloud peer (tests/peers/edge_tts) for tests and benchmarks: its throw-away files, the
// peer process on loopback, and small helpers to run the Node scripts beside it.
#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "node_peer.hpp"

namespace tolvany::test::edge_tts {

// Created once per program: test CA and certificates, the mp3, the token's fixed values (taken
// from the built-in settings). Sets SSL_CERT_FILE and NODE_EXTRA_CA_CERTS to the test CA.
struct PeerFiles {
    std::filesystem::path dir;
    std::filesystem::path audio;
    std::filesystem::path values;
    std::string client_token;
    std::string origin;
    std::string version;
};
const PeerFiles& peer_files();

std::filesystem::path peers_dir();  // tests/peers/edge_tts

struct ProgramResult {
    int exit_code = -1;
    std::string out;
};
// Runs a program (PATH searched) to its end, its standard output captured.
ProgramResult run_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

class Peer {
public:
    // Starts server.js with this scenario; `extra` are more --key value arguments.
    explicit Peer(const std::string& scenario, const std::vector<std::string>& extra = {});
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    int port() const { return peer_->port(); }
    // The settings overlay that points the command at this peer.
    nlohmann::json settings(std::uint64_t timeout_ms = 120000, std::uint64_t connect_timeout_ms = 30000) const;
    // Events so far (JSON lines after the port line).
    std::vector<nlohmann::json> events();
    // Waits until an event of that name has arrived; nullopt after `timeout`.
    std::optional<nlohmann::json> wait_event(const std::string& name,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(10));
    // Asks each of the peer's `processes` serving processes for its figures so far: one
    // {"pid", "connections", "cpu_ms"} each (fewer if some do not answer within a few seconds).
    std::vector<nlohmann::json> stats(std::size_t processes);

private:
    std::unique_ptr<NodePeer> peer_;
};

}  // namespace tolvany::test::edge_tts
