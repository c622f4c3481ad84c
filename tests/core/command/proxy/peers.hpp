#pragma once
// Local peers for the proxy tests: the IP-information stand-in, Debian's v2ray as the remote servers,
// shadowsocks-libev, microsocks and tinyproxy, and a throw-away test CA.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/child.hpp"

namespace tolvany::test {

using ChildPtr = std::unique_ptr<platform::Child>;

// A free loopback port for a server or a core, out of reach of other programs' port-0 binds and
// outgoing connections (see peers.cpp).
std::uint16_t free_port();
// The limits below only bound a failure: they are generous, so a loaded machine does not fail a test.
bool wait_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Starts argv; throws when it cannot be started.
ChildPtr spawn(const std::vector<std::string>& argv);
// Runs argv to its end; its wait status.
int run(const std::vector<std::string>& argv);
// Waits for an output line containing `needle`; false on time-out or end of output.
bool wait_line(platform::Child& c, const std::string& needle, std::chrono::milliseconds limit = std::chrono::seconds(60));

// The Node IP-information peer; its port.
struct IpPeer {
    ChildPtr child;
    std::uint16_t port = 0;
    explicit IpPeer(const std::string& mode = "ok");
};

// A CA with one server certificate for "localhost" and 127.0.0.1.
struct TestCa {
    std::filesystem::path ca, cert, key;
    explicit TestCa(const std::filesystem::path& dir);
};

// Remote servers on loopback. Each one connects onward from its own loopback source address, so the
// exit address seen by the IP peer names the server that carried the request.
struct Servers {
    struct Port {
        std::uint16_t vmess_ws_tls, vmess_tcp, vless_tls, trojan_tls, shadowsocks, socks, http;
        std::uint16_t ss_libev, microsocks, tinyproxy;
    } port{};
    static constexpr const char* kUuid = "6f1c1bd2-6c44-4d3e-9a8e-3b1f2f4c5d6e";
    std::vector<ChildPtr> children;
    Servers(const std::filesystem::path& dir, const TestCa& ca);
};

std::string base64(const std::string& bytes);
std::filesystem::path proxy_resources();

}  // namespace tolvany::test
