#pragma once
// The test_proxy body: a core started for a link and the exit-IP answer fetched through it; and
// the probes of local proxy ports.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvany::proxy {

struct TestProxyOptions {
    std::string channel = "ads";
    std::uint64_t timeout_secs = 15;
    std::uint16_t port = 0;  // 0: a free port chosen by the system
    bool kill = true;
};

// Decodes the `options` record (object form or array form of four values).
TestProxyOptions decode_test_proxy_options(const nlohmann::json& j);

// A free loopback port whose SOCKS companion (port + 10000, in 16 bits) is free too. The port stays
// claimed against other picks until release_picked_port().
Result<std::uint16_t> pick_free_port();
void release_picked_port(std::uint16_t port);

// The IP-information service's JSON answer, fetched through the HTTP proxy on 127.0.0.1:port.
Result<nlohmann::ordered_json> query_exit_ip(std::uint16_t port, const std::string& channel, std::uint64_t limit_secs);

// The answer object of the test (code 200, 303 or 6003), or the rejection text.
Result<nlohmann::ordered_json> test_proxy(const std::string& link, const TestProxyOptions& options);

// Whether something on 127.0.0.1:port answers an HTTP proxy request.
Result<bool> check_proxy_status(std::uint16_t port);

}  // namespace tolvany::proxy
