// test_proxy and the port probes through real cores and real servers on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/core_processes.hpp"
#include "command/proxy/proxy_commands.hpp"
#include "core/settings.hpp"
#include "peers.hpp"
#include "platform/procfs.hpp"
#include "testkit.hpp"

namespace tolvany::test {
namespace {

namespace fs = std::filesystem;
using J = nlohmann::json;

struct World {
    TempDir dir;
    TempDir tmp;  // the program's temporary folder (holds the configuration folder)
    std::unique_ptr<TestCa> ca;
    std::unique_ptr<IpPeer> ip;
    std::unique_ptr<Servers> servers;
    World() {
        fs::permissions(proxy_resources() / "core/xray", fs::perms::owner_exec, fs::perm_options::add);
        ::setenv("TOLVANY_RESOURCES", proxy_resources().c_str(), 1);
        ::setenv("TMPDIR", tmp.str().c_str(), 1);
        ca = std::make_unique<TestCa>(dir.path());
        ::setenv("SSL_CERT_FILE", ca->ca.c_str(), 1);  // the cores trust the test CA
        ip = std::make_unique<IpPeer>();
        servers = std::make_unique<Servers>(dir.path(), *ca);
        point_settings_at(ip->port);
    }
    static void point_settings_at(std::uint16_t port) {
        auto host = fmt::format("127.0.0.1:{}", port);
        load_settings_for_test(fmt::format(
            R"({{"proxy":{{"ads_host":"{0}","ipinfo_host":"{0}","yalala_host":"{0}","echo_host":"{0}"}}}})", host));
    }
    fs::path config_dir() const { return tmp.path() / "quorvane_xray_config"; }
};

World* world = nullptr;

class Chain : public ::testing::Test {
protected:
    static void SetUpTestSuite() { world = new World(); }
    static void TearDownTestSuite() {
        cleanup_core_processes();
        delete world;
        world = nullptr;
    }
    void TearDown() override { cleanup_core_processes(); }
};

J test_proxy(const std::string& link, const std::string& options) {
    auto r = call("test_proxy", J{{"proxy", link}, {"options", J::parse(options)}}.dump());
    if (!r.ok) return J{{"rejected", r.payload}};
    return J::parse(r.payload);
}

// The options with a local port of the tests' own (see free_port); the system's choice of a port is
// covered where it is the point.
std::string on_own_port(const std::string& options = "{}") {
    J o = J::parse(options);
    o["port"] = free_port();
    return o.dump();
}

bool alive(int pid) { return ::kill(pid, 0) == 0; }

// A core told to stop with kill true is stopped after the answer: it ends a moment later.
bool ends(int pid) {
    for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return !alive(pid);
}

// The core's process is gone when it is stopped, but under load the kernel may hold the port a
// moment longer (a closing connection, or another program's outgoing connection on that number).
bool port_freed(std::uint16_t port) {
    for (int i = 0; i < 100; ++i) {
        if (proxy::port_is_free(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---- every link kind, carried through its server ----

struct Route {
    const char* name;
    std::string (*link)(const Servers::Port&);
    const char* exit_ip;  // the source address only that server connects from
};

std::string vmess_link(const J& j) { return "vmess://" + base64(j.dump()); }

const Route kRoutes[] = {
    {"vmess_ws_tls",
     [](const Servers::Port& p) {
         return vmess_link({{"add", "127.0.0.1"}, {"port", p.vmess_ws_tls}, {"id", Servers::kUuid}, {"aid", 0},
                            {"net", "ws"}, {"path", "/ws"}, {"tls", "tls"}, {"sni", "localhost"}});
     },
     "127.0.0.11"},
    {"vmess_tcp",
     [](const Servers::Port& p) {
         return vmess_link({{"add", "127.0.0.1"}, {"port", p.vmess_tcp}, {"id", Servers::kUuid}, {"net", "tcp"}});
     },
     "127.0.0.12"},
    {"vless_tls",
     [](const Servers::Port& p) {
         return fmt::format("vless://{}@127.0.0.1:{}?type=tcp&security=tls&sni=localhost", Servers::kUuid, p.vless_tls);
     },
     "127.0.0.13"},
    {"trojan_tls",
     [](const Servers::Port& p) { return fmt::format("trojan://trojan-secret@127.0.0.1:{}?sni=localhost", p.trojan_tls); },
     "127.0.0.14"},
    {"shadowsocks_plain",
     [](const Servers::Port& p) { return fmt::format("ss://aes-128-gcm:ss-secret@127.0.0.1:{}", p.shadowsocks); },
     "127.0.0.15"},
    {"socks5_with_user",
     [](const Servers::Port& p) { return fmt::format("socks5://127.0.0.1:{}:su:sp", p.socks); }, "127.0.0.16"},
    {"http_with_user",
     [](const Servers::Port& p) { return fmt::format("http://hu:hp@127.0.0.1:{}", p.http); }, "127.0.0.17"},
    {"shadowsocks_base64_ss_libev",
     [](const Servers::Port& p) {
         return fmt::format("ss://{}@127.0.0.1:{}#libev", base64("aes-256-gcm:libev-secret"), p.ss_libev);
     },
     "127.0.0.21"},
    {"socks5_microsocks", [](const Servers::Port& p) { return fmt::format("socks5://127.0.0.1:{}", p.microsocks); },
     "127.0.0.22"},
    {"http_tinyproxy", [](const Servers::Port& p) { return fmt::format("http://127.0.0.1:{}", p.tinyproxy); },
     "127.0.0.23"},
};

TEST_F(Chain, EveryLinkKindCarriesTheQueryThroughItsServer) {
    struct Channel {
        const char* name;
        const char* ip_pointer;
        const char* path;
        const char* agent;  // nullptr: no User-Agent header
    } channels[] = {
        {"ads", "/data/ip", "/sys/config/ip/get-visitor-ip", "Mozilla/5.0"},
        {"ipinfo", "/ip", "/json", "Mozilla/5.0"},
        {"yalala", "/data/clientip", "/api/mbbrowser/clientinfo", nullptr},
    };
    int k = 0;
    for (const auto& route : kRoutes) {
        const auto& ch = channels[k++ % 3];
        SCOPED_TRACE(std::string(route.name) + " via channel " + ch.name);
        const auto options = on_own_port(fmt::format(R"({{"channel":"{}"}})", ch.name));
        auto r = test_proxy(route.link(world->servers->port), options);
        ASSERT_EQ(r.value("code", 0), 200) << r.dump();
        EXPECT_EQ(r["http_port"], J::parse(options)["port"]);
        EXPECT_EQ(r["msg"], "查询ip成功");
        EXPECT_EQ(r["core"], "xray");
        EXPECT_EQ(r["data"].at(J::json_pointer(ch.ip_pointer)), route.exit_ip);
        const auto& seen = r["data"]["seen"];
        EXPECT_EQ(seen["path"], ch.path);
        if (ch.agent) {
            EXPECT_EQ(seen["userAgent"], ch.agent);
            EXPECT_TRUE(seen["query"].contains("_t"));
        } else {
            EXPECT_TRUE(seen["userAgent"].is_null());
            EXPECT_EQ(seen["query"], (J{{"lang", "en"}, {"inweb", "1"}}));
        }
        // kill true: the core is gone, its port free again and its file deleted.
        int pid = r["pid"];
        EXPECT_TRUE(ends(pid));
        EXPECT_TRUE(port_freed(r["http_port"].get<std::uint16_t>()));
        EXPECT_FALSE(fs::exists(world->config_dir() / fmt::format("{}.json", r["http_port"].get<int>())));
    }
}

// ---- kept cores, reuse and replacement, probes ----

TEST_F(Chain, KeptCoreAnswersForItsOwnLinkAndIsReplacedForAnother) {
    const auto& p = world->servers->port;
    std::uint16_t port = free_port();
    std::string opts = fmt::format(R"({{"port":{},"kill":false,"channel":"ipinfo"}})", port);
    auto first = test_proxy(kRoutes[6].link(p), opts);  // http_with_user
    ASSERT_EQ(first.value("code", 0), 200) << first.dump();
    EXPECT_EQ(first["http_port"], port);
    int pid = first["pid"];
    EXPECT_TRUE(alive(pid));
    EXPECT_FALSE(fs::exists(world->config_dir() / fmt::format("{}.json", port)));

    auto probe = call("check_proxy_status", fmt::format(R"({{"port":{}}})", port));
    EXPECT_EQ(probe.payload, "true");

    // Same link, kill true: the running core answers and keeps running.
    auto again = test_proxy(kRoutes[6].link(p), fmt::format(R"({{"port":{},"channel":"ipinfo"}})", port));
    ASSERT_EQ(again.value("code", 0), 200) << again.dump();
    EXPECT_EQ(again["pid"], pid);
    EXPECT_EQ(again["data"]["ip"], "127.0.0.17");
    EXPECT_TRUE(alive(pid));

    // Another link on the same port: the old core goes, the new link is really tested.
    auto other = test_proxy(kRoutes[9].link(p), opts);  // tinyproxy
    ASSERT_EQ(other.value("code", 0), 200) << other.dump();
    EXPECT_NE(other["pid"], pid);
    EXPECT_EQ(other["data"]["ip"], "127.0.0.23");
    EXPECT_FALSE(alive(pid));

    auto cleaned = call("cleanup_all_xray_processes");
    EXPECT_EQ(cleaned.payload, "null");
    EXPECT_FALSE(alive(other["pid"]));
    EXPECT_EQ(call("check_proxy_status", fmt::format(R"({{"port":{}}})", port)).payload, "false");
    EXPECT_EQ(call("cleanup_all_xray_processes").payload, "null");  // empty table
}

TEST_F(Chain, TestsOfDifferentPortsRunSideBySide) {
    std::vector<J> answers(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] {
            // The first one with no options at all: channel "ads", kill true and a port of the system's
            // choice. Only one, since another program may take a system-chosen port before the core
            // binds it.
            answers[i] = test_proxy(kRoutes[i % 3 + 7].link(world->servers->port), i == 0 ? "null" : on_own_port());
        });
    for (auto& t : threads) t.join();
    std::set<int> ports;
    for (std::size_t i = 0; i < answers.size(); ++i) {
        EXPECT_EQ(answers[i].value("code", 0), 200) << kRoutes[i % 3 + 7].name << ": " << answers[i].dump();
        EXPECT_EQ(answers[i].value("/data/data/ip"_json_pointer, ""), kRoutes[i % 3 + 7].exit_ip);
        ports.insert(answers[i].value("http_port", 0));
    }
    EXPECT_EQ(ports.size(), answers.size());
    EXPECT_EQ(proxy::core_processes().size(), 0u);
}

TEST_F(Chain, CloseCleanupStopsEveryTableCoreWithItsChildren) {
    std::vector<int> pids;
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
        auto r = test_proxy(kRoutes[8].link(world->servers->port), on_own_port(R"({"kill":false})"));
        ASSERT_EQ(r.value("code", 0), 200) << r.dump();
        pids.push_back(r["pid"]);
        ports.push_back(r["http_port"]);
    }
    EXPECT_NE(ports[0], ports[1]);
    // The core here is a wrapper with v2ray below it: the whole group must go.
    auto tree = platform::list_processes();
    ASSERT_TRUE(tree.ok());
    std::vector<int> below;
    for (const auto& p : *tree)
        for (int pid : pids)
            if (p.ppid == pid) below.push_back(p.pid);
    EXPECT_EQ(below.size(), 2u);
    cleanup_core_processes();
    for (int pid : pids) EXPECT_FALSE(alive(pid));
    for (int pid : below) EXPECT_FALSE(alive(pid) && ::getpgid(pid) == pid);
    for (auto port : ports) EXPECT_TRUE(port_freed(port));
    EXPECT_EQ(proxy::core_processes().size(), 0u);
}

TEST_F(Chain, QueryFailuresAndOddAnswers) {
    const auto link = kRoutes[9].link(world->servers->port);
    auto abc = test_proxy(link, on_own_port(R"({"channel":"abc"})"));
    ASSERT_EQ(abc.value("code", 0), 303) << abc.dump();
    EXPECT_EQ(abc["msg"], "查询当前ip失败: 未支持渠道: abc");
    EXPECT_FALSE(abc.contains("data"));
    EXPECT_TRUE(ends(abc["pid"]));

    IpPeer failing("status500");
    World::point_settings_at(failing.port);
    auto s500 = test_proxy(link, on_own_port());
    EXPECT_EQ(s500.value("code", 0), 200) << s500.dump();
    EXPECT_EQ(s500["data"]["data"]["ip"], "127.0.0.23");

    IpPeer text("text");
    World::point_settings_at(text.port);
    auto bad = test_proxy(link, on_own_port());
    EXPECT_EQ(bad.value("code", 0), 303) << bad.dump();
    EXPECT_EQ(bad["msg"].get<std::string>().rfind("查询当前ip失败: ", 0), 0u);

    World::point_settings_at(free_port());  // nobody there: the remote server cannot connect
    auto down = test_proxy(link, on_own_port());
    EXPECT_EQ(down.value("code", 0), 303) << down.dump();
    World::point_settings_at(world->ip->port);
}

TEST_F(Chain, Rejections) {
    auto unsupported = test_proxy("foo://x", "null");
    EXPECT_EQ(unsupported["rejected"], "不支持的代理类型: foo");
    auto serverless = test_proxy("ss://" + base64("aes-256-gcm:p@h:1"), "null");
    EXPECT_EQ(serverless["rejected"], "代理链接缺少服务器地址或端口");
    // A link the core would refuse to load: refused before any file or process, not a start-up time-out.
    auto port = free_port();
    auto no_password = test_proxy("trojan://127.0.0.1:9", fmt::format(R"({{"port":{}}})", port));
    EXPECT_EQ(no_password["rejected"], "Trojan链接缺少密码") << no_password.dump();
    EXPECT_FALSE(fs::exists(world->config_dir() / fmt::format("{}.json", port)));

    TempDir empty;
    ::setenv("TOLVANY_RESOURCES", empty.str().c_str(), 1);
    auto missing = test_proxy("http://h:1", "null");
    ::setenv("TOLVANY_RESOURCES", proxy_resources().c_str(), 1);
    EXPECT_EQ(missing["rejected"], "xray不存在: " + empty.str() + "/core/xray");

    // A configuration folder that cannot be made.
    TempDir blocked;
    std::ofstream(blocked / "quorvane_xray_config") << "a file in the way";
    ::setenv("TMPDIR", blocked.str().c_str(), 1);
    auto no_dir = test_proxy("http://h:1", "null");
    ::setenv("TMPDIR", world->tmp.str().c_str(), 1);
    EXPECT_EQ(no_dir["rejected"].get<std::string>().rfind("创建配置目录失败: ", 0), 0u) << no_dir.dump();
}

TEST_F(Chain, ProbesAnswerFlagsInOrder) {
    std::uint16_t idle = free_port();
    // A listener that is no HTTP proxy: it closes every connection at once.
    std::uint16_t garbage = 0;
    int fd = bind_loopback(8, &garbage);
    std::thread closer([fd] {
        for (int i = 0; i < 4; ++i) {
            int c = ::accept(fd, nullptr, nullptr);
            if (c < 0) return;
            ::write(c, "garbage\r\n\r\n", 11);
            ::close(c);
        }
    });
    std::uint16_t proxy_port = world->servers->port.tinyproxy;  // a real HTTP proxy
    auto r = call("check_multiple_proxy_status",
                  fmt::format(R"({{"ports":[{0},{1},{2},{0}]}})", idle, garbage, proxy_port));
    EXPECT_EQ(r.payload, fmt::format("[[{0},false],[{1},false],[{2},true],[{0},false]]", idle, garbage, proxy_port));
    EXPECT_EQ(call("check_multiple_proxy_status", R"({"ports":[]})").payload, "[]");
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    closer.join();

    // A running core whose remote server is gone still answers the probe with an HTTP response.
    auto kept = test_proxy("http://127.0.0.1:" + std::to_string(free_port()), on_own_port(R"({"kill":false})"));
    ASSERT_EQ(kept.value("code", 0), 303) << kept.dump();
    EXPECT_EQ(call("check_proxy_status", fmt::format(R"({{"port":{}}})", kept["http_port"].get<int>())).payload, "true");
}

}  // namespace
}  // namespace tolvany::test
