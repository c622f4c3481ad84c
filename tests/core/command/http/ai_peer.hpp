#pragma once
// The AI service stand-in (tests/peers/ai) as a child process, with its control calls.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvany::test {

class AiPeer {
public:
    // Generates a test CA, starts the peer and points the process at it: CURL_CA_BUNDLE trusts the
    // CA, HTTPS_PROXY / http_proxy reach any host name through the peer's forward proxy, and
    // loopback addresses bypass the proxy.
    static AiPeer& get();

    int https_port() const { return https_; }
    int http_port() const { return http_; }
    // Plain HTTP read by hand; records methods in any letter case.
    std::string raw_http(const std::string& path) const;
    std::string local_https(const std::string& path) const;  // https://localhost:P/path, direct
    void reset();
    void script(const nlohmann::json& rules);
    nlohmann::json requests();
    // The last request the peer answered (not a proxy tunnel).
    nlohmann::json last_request();

private:
    AiPeer();
    int pid_ = -1;
    int stdin_fd_ = -1;
    int https_ = 0, http_ = 0, control_ = 0, raw_ = 0;
    std::string cert_dir_;
};

// Value of header `name` (any case) in a recorded request, or nullopt.
std::optional<std::string> recorded_header(const nlohmann::json& request, const std::string& name);

}  // namespace tolvany::test
