#pragma once
// A Node peer script (tests/peers/...) run for one test: its first output line is a JSON object
// (its ports) or a bare port number, every later line one JSON event. Ended with SIGTERM at
// destruction.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvany::test {

// A program (PATH searched) started with standard input from /dev/null and its standard output
// on a pipe; `extra_env` ("NAME=value") is added to this process's environment.
struct Spawned {
    pid_t pid;
    int out;  // read end of the child's standard output
};
Spawned spawn_with_stdout(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});

class NodePeer {
public:
    // `script` relative to tests/peers (e.g. "douyin/room_server.js").
    NodePeer(const std::string& script, const std::vector<std::string>& args);
    ~NodePeer();
    NodePeer(const NodePeer&) = delete;
    NodePeer& operator=(const NodePeer&) = delete;

    const nlohmann::json& hello() const { return hello_; }
    int port(const char* key = "port") const { return hello_.value(key, 0); }
    std::vector<nlohmann::json> events();
    // The first event (already seen or to come) for which `pred` holds; nullopt after `timeout`.
    std::optional<nlohmann::json> wait_for(const std::function<bool(const nlohmann::json&)>& pred,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(30));
    // Waits until `pred` holds for all events so far; false after `timeout`.
    bool wait_all(const std::function<bool(const std::vector<nlohmann::json>&)>& pred,
                  std::chrono::milliseconds timeout);
    // Sends a signal to the peer process.
    void signal(int sig) const;

private:
    pid_t pid_ = -1;
    nlohmann::json hello_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<nlohmann::json> events_;
};

// Makes a throw-away test CA and a loopback server certificate in `dir` (ca.pem, server.pem,
// server.key) with tests/peers/tls/make_ca.sh.
void make_test_certs(const std::string& dir);

}  // namespace tolvany::test
