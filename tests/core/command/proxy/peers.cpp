/*
 * Supports the proxy tests with local processes: it picks ports, starts child programs, waits
 * until they answer, and writes the certificates and configurations they read. A fixture
 * constructor throws when a program it needs does not come up. Servers takes the files of a
 * finished TestCa, so the CA is built first and in a folder that outlives both. Readiness is told
 * either by a line of output or by a successful connection. The set of ports already handed out is
 * the one state shared between calls, and a mutex guards it.
 */
#include "peers.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "testkit.hpp"

namespace tolvany::test {
namespace fs = std::filesystem;
using J = nlohmann::ordered_json;

namespace {

// The system's range for port-0 binds and outgoing connections.
std::pair<unsigned, unsigned> ephemeral_range() {
    unsigned lo = 32768, hi = 60999;
    // If the file cannot be opened, both reads leave their targets untouched and the usual Linux
    // defaults above stand.
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> lo >> hi;
    return {lo, hi};
}

// A trial bind on loopback TCP. The socket is closed again before returning, so the answer holds
// for this moment and reserves nothing.
bool bindable(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
}

}  // namespace

std::uint16_t free_port() {
    // Outside the ephemeral range, so that no program's outgoing connection or port-0 listener can
    // take the port between this pick and its use; never handed out twice by one process; and its
    // SOCKS companion (port + 10000) is free as well, for the ports a core listens on.
    static std::mutex mu;
    static std::set<unsigned> given;
    static std::mt19937 rng{std::random_device{}()};
    const auto [lo, hi] = ephemeral_range();
    // Reads `given`, so it may be called only with the lock held. The init-captures are there
    // because C++17 lambdas cannot capture structured bindings directly.
    auto usable = [&, lo = lo, hi = hi](unsigned p) { return (p < lo || p > hi) && p >= 1024 && !given.count(p); };
    std::lock_guard lock(mu);
    std::uniform_int_distribution<unsigned> pick(10000, 65535);
    for (int i = 0; i < 5000; ++i) {
        // The mask wraps the companion into 16 bits: 60000 + 10000 = 70000 becomes 4464. Picks
        // from 55536 to 56559 wrap to 0..1023, which usable() rejects.
        unsigned port = pick(rng), socks = (port + 10000) & 0xFFFF;
        if (!usable(port) || !usable(socks) || !bindable(port) || !bindable(socks)) continue;
        // Both numbers are recorded, so a later call can return neither this port nor its
        // companion, nor a port whose companion is one of them.
        given.insert({port, socks});
        return static_cast<std::uint16_t>(port);
    }
    std::uint16_t port = 0;  // no room outside the ephemeral range on this machine
    ::close(bind_loopback(0, &port));
    return port;
}

bool wait_port(std::uint16_t port, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        // Each attempt needs a new socket, since one whose connect failed cannot be relied on for
        // another try. The server sees a successful probe as a connection that closes without
        // sending anything.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        ::close(fd);
        if (ok) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

ChildPtr spawn(const std::vector<std::string>& argv) {
    auto c = platform::Child::start(argv);
    if (!c) throw std::runtime_error("cannot start " + argv[0] + ": " + c.error());
    return std::move(*c);
}

// The result is the raw wait status, not the exit code: a program that exits with 1 gives 256.
// Zero still means a clean exit.
int run(const std::vector<std::string>& argv) {
    auto c = spawn(argv);
    c->stop_line_capture();
    return c->wait();
}

bool wait_line(platform::Child& c, const std::string& needle, std::chrono::milliseconds limit) {
    // The deadline is fixed once and each read gets only what is left of it, so a child that keeps
    // printing other lines cannot stretch the wait.
    auto end = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        auto got = c.next_line(line, left);
        if (got == platform::Child::Line::closed) return false;
        // The match is a case-sensitive substring. Lines without the needle are consumed and
        // dropped; a read that merely timed out falls through to the check of the remaining time.
        if (got == platform::Child::Line::line && line.find(needle) != std::string::npos) return true;
    }
}

IpPeer::IpPeer(const std::string& mode) {
    child = spawn({"/usr/bin/node", (source_dir() / "tests/peers/ipinfo/server.js").string(), mode});
    std::string line;
    if (child->next_line(line, std::chrono::seconds(60)) != platform::Child::Line::line)
        throw std::runtime_error("ip peer did not start");
    // The peer's first output line must begin with its port number; stoi throws on anything else.
    port = static_cast<std::uint16_t>(std::stoi(line));
    child->stop_line_capture();
}

// Three openssl runs: a self-signed CA, a server key with its signing request, then the
// certificate signed by that CA. The keys are left without a passphrase so that servers can load
// them unattended.
TestCa::TestCa(const fs::path& dir) : ca(dir / "ca.pem"), cert(dir / "server.pem"), key(dir / "server.key") {
    auto ca_key = (dir / "ca.key").string(), csr = (dir / "server.csr").string(), ext = (dir / "ext.cnf").string();
    // Passed to the signing step with -extfile, because openssl x509 does not by default carry
    // extensions over from a request. Clients match the host against subjectAltName, hence both
    // the name and the address. The temporary stream closes at the end of this statement, before
    // openssl reads the file.
    std::ofstream(ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"
                          "basicConstraints=CA:FALSE\n";
    const std::string ossl = "/usr/bin/openssl";
    int rc = run({ossl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                  "-keyout", ca_key, "-out", ca.string(), "-days", "2", "-subj", "/CN=Tolvany Test CA", "-addext",
                  "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    // Statuses are OR-ed together, so a failure in any step stays visible in the one check at the
    // end.
    rc |= run({ossl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
               key.string(), "-out", csr, "-subj", "/CN=localhost"});
    rc |= run({ossl, "x509", "-req", "-in", csr, "-CA", ca.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
               cert.string(), "-days", "2", "-extfile", ext});
    if (rc != 0) throw std::runtime_error("openssl failed");
}

namespace {

J tls_settings(const TestCa& ca) {
    // J::array is spelled out because nlohmann::json turns a brace list made up of string-keyed
    // pairs into an object.
    return J{{"certificates", J::array({J{{"certificateFile", ca.cert.string()}, {"keyFile", ca.key.string()}}})}};
}

// A null `stream` leaves out the streamSettings key altogether.
J inbound(const char* tag, std::uint16_t port, const char* protocol, J settings, J stream = nullptr) {
    J in;
    in["tag"] = tag;
    in["listen"] = "127.0.0.1";
    in["port"] = port;
    in["protocol"] = protocol;
    in["settings"] = std::move(settings);
    if (!stream.is_null()) in["streamSettings"] = std::move(stream);
    return in;
}

}  // namespace

Servers::Servers(const fs::path& dir, const TestCa& ca) {
    auto& p = port;
    // Values go to the fields of Port in declaration order, one call each. A new field needs
    // another call here, or it stays 0.
    p = {free_port(), free_port(), free_port(), free_port(), free_port(), free_port(), free_port(),
         free_port(), free_port(), free_port()};
    J inbounds = J::array();
    inbounds.push_back(inbound("vmess-ws-tls", p.vmess_ws_tls, "vmess",
                               J{{"clients", J::array({J{{"id", kUuid}, {"alterId", 0}}})}},
                               J{{"network", "ws"}, {"security", "tls"}, {"tlsSettings", tls_settings(ca)},
                                 {"wsSettings", J{{"path", "/ws"}}}}));
    inbounds.push_back(inbound("vmess-tcp", p.vmess_tcp, "vmess",
                               J{{"clients", J::array({J{{"id", kUuid}, {"alterId", 0}}})}}));
    inbounds.push_back(inbound("vless-tls", p.vless_tls, "vless",
                               J{{"clients", J::array({J{{"id", kUuid}}})}, {"decryption", "none"}},
                               J{{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls_settings(ca)}}));
    inbounds.push_back(inbound("trojan-tls", p.trojan_tls, "trojan",
                               J{{"clients", J::array({J{{"password", "trojan-secret"}}})}},
                               J{{"network", "tcp"}, {"security", "tls"}, {"tlsSettings", tls_settings(ca)}}));
    inbounds.push_back(inbound("shadowsocks", p.shadowsocks, "shadowsocks",
                               J{{"method", "aes-128-gcm"}, {"password", "ss-secret"}, {"network", "tcp"}}));
    inbounds.push_back(inbound("socks", p.socks, "socks",
                               J{{"auth", "password"}, {"accounts", J::array({J{{"user", "su"}, {"pass", "sp"}}})}}));
    inbounds.push_back(inbound("http", p.http, "http",
                               J{{"accounts", J::array({J{{"user", "hu"}, {"pass", "hp"}}})}}));
    // One outbound per inbound, each leaving from its own source address 127.0.0.11 ... 127.0.0.17.
    J outbounds = J::array(), rules = J::array();
    int n = 11;
    for (const auto& in : inbounds) {
        std::string tag = in["tag"].get<std::string>();
        outbounds.push_back(J{{"tag", "out-" + tag}, {"protocol", "freedom"}, {"sendThrough", "127.0.0." + std::to_string(n++)}});
        // Without its rule an inbound would use v2ray's default, the first outbound, and its
        // traffic would appear to come from 127.0.0.11.
        rules.push_back(J{{"type", "field"}, {"inboundTag", J::array({tag})}, {"outboundTag", "out-" + tag}});
    }
    J cfg;
    cfg["log"] = J{{"loglevel", "info"}, {"access", (dir / "access.log").string()}};
    cfg["inbounds"] = inbounds;
    cfg["outbounds"] = outbounds;
    cfg["routing"] = J{{"rules", rules}};
    auto cfg_path = (dir / "servers.json").string();
    std::ofstream(cfg_path) << cfg.dump(2);
    // Started as "v2ray", not through the core wrapper, so the machine-wide sweep leaves it alone.
    children.push_back(spawn({"/usr/bin/v2ray", "-config", cfg_path}));
    if (!wait_line(*children.back(), "started")) throw std::runtime_error("v2ray servers did not start");
    children.back()->stop_line_capture();

    children.push_back(spawn({"/usr/bin/ss-server", "-s", "127.0.0.1", "-p", std::to_string(p.ss_libev), "-k",
                              "libev-secret", "-m", "aes-256-gcm", "-b", "127.0.0.21"}));
    children.push_back(spawn({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.microsocks), "-b",
                              "127.0.0.22"}));
    auto tp = (dir / "tinyproxy.conf").string();
    // Listen is the address clients connect to, Bind the source address of onward connections.
    // With -d below, tinyproxy stays in the foreground, so the child held here is the server
    // itself.
    std::ofstream(tp) << "Port " << p.tinyproxy << "\nListen 127.0.0.1\nBind 127.0.0.23\nTimeout 30\n"
                      << "MaxClients 20\nAllow 127.0.0.1\n";
    children.push_back(spawn({"/usr/bin/tinyproxy", "-d", "-c", tp}));
    for (auto& c : children) c->stop_line_capture();
    // These three are probed by connecting; the seven v2ray ports are covered by the "started"
    // line awaited above.
    for (auto port : {p.ss_libev, p.microsocks, p.tinyproxy})
        if (!wait_port(port)) throw std::runtime_error("server did not listen");
}

// Standard base64 with padding: "Man" gives "TWFu", "Ma" gives "TWE=", "M" gives "TQ==", and empty
// input gives an empty string.
std::string base64(const std::string& in) {
    static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would spoil the table
        // index.
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                     static_cast<unsigned char>(in[i + 2]);
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], t[n & 63]};
    }
    if (i + 1 == in.size()) {
        unsigned n = static_cast<unsigned char>(in[i]) << 16;
        out += {t[n >> 18], t[(n >> 12) & 63], '=', '='};
    } else if (i + 2 == in.size()) {
        unsigned n = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += {t[n >> 18], t[(n >> 12) & 63], t[(n >> 6) & 63], '='};
    }
    return out;
}

fs::path proxy_resources() { return TOLVANY_PROXY_RESOURCES; }

}  // namespace tolvany::test
