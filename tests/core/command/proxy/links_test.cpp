// Share-link parsers, the configuration document and the options record.
#include <gtest/gtest.h>

#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "command/proxy/core_config.hpp"
#include "command/proxy/exit_probe.hpp"
#include "command/proxy/links.hpp"
#include "command/proxy/share_url.hpp"
#include "core/settings.hpp"
#include "peers.hpp"
#include "platform/child.hpp"
#include "testkit.hpp"

namespace tolvany::proxy {
namespace {

using J = nlohmann::ordered_json;
using tolvany::test::base64;

std::string vmess(const std::string& json) { return "vmess://" + base64(json); }

// ---- refusals ----

struct Refusal {
    std::string link, text;
};

TEST(ShareLinks, RefusedLinksGiveTheirTexts) {
    const Refusal cases[] = {
        {"socks://h:1080", "不支持的代理类型: socks"},
        {"SOCKS4://h:1080", "不支持的代理类型: socks4"},
        {"AbC", "不支持的代理类型: abc"},
        {"ÄBC", "不支持的代理类型: äbc"},
        {"TRÖJAN://pw@h:1", "不支持的代理类型: tröjan"},
        {"HTTP://host:8080", "HTTP代理格式错误: HTTP://host:8080"},
        {"http://host:8080/", "HTTP代理格式错误: http://host:8080/"},
        {"https://host", "HTTP代理格式错误: https://host"},
        {"http://host:70000", "端口解析失败"},
        {"http://host:\u0663", "端口解析失败"},  // a non-ASCII decimal digit matches, then fails as a port
        {"socks5://host", "SOCKS5代理格式错误: socks5://host"},
        {"socks5://u:p@host:1080", "SOCKS5代理格式错误: socks5://u:p@host:1080"},
        {"socks5://host:-1", "端口解析失败"},
        {"socks5://host:", "端口解析失败"},
        {"trojan://pw@host:99999", "Trojan链接格式错误"},
        {"trojan://pw@", "Trojan链接格式错误"},
        {"trojan://pw@ho st:1", "Trojan链接格式错误"},
        {"VMESS://" + base64("{}"), "VMess链接格式错误"},
        {"vmess://e30", "VMess内容Base64解码失败"},  // "{}" without its closing "="
        {"vmess://eyJhIjoxfQ==#name", "VMess内容Base64解码失败"},
        {"vmess://eyJhIjoxfR==", "VMess内容Base64解码失败"},  // stray bits in the last symbol
        {"vmess://" + base64("\xff\xfe"), "VMess内容解码失败"},
        {"vmess://" + base64("not json"), "VMess配置JSON解析失败"},
        {"vmess://", "VMess配置JSON解析失败"},
        {"vless://id@[::1", "VLESS链接格式错误"},
        {std::string("vless://id@[::1\0garbage]:443", 28), "VLESS链接格式错误"},  // read whole, not as a C string
        {std::string("trojan://pw@[::1\0]:443", 22), "Trojan链接格式错误"},
        {"vless://id@host:port", "VLESS链接格式错误"},
        {"ss://m:p@host:65536", "Shadowsocks链接格式错误"},
        {"ss://YWVzOnB3ZA@host:8388", "Shadowsocks Base64解码失败"},  // "aes:pwd" without its padding
        {"ss://" + base64("\xc3\x28:pw") + "@host:1", "Shadowsocks解码失败"},
        {"ss://" + base64("nocolon") + "@host:1", "Shadowsocks格式错误"},
    };
    for (const auto& c : cases) {
        auto r = parse_proxy_link(c.link);
        ASSERT_FALSE(r.ok()) << c.link;
        EXPECT_EQ(r.error(), c.text) << c.link;
    }
}

// ---- outbounds ----

struct Shape {
    std::string link;
    std::string pointer;   // JSON pointer into the outbound
    std::string expected;  // JSON text, or "-" for "member absent"
};

TEST(ShareLinks, OutboundMembers) {
    const std::string id = "6f1c1bd2-6c44-4d3e-9a8e-3b1f2f4c5d6e";
    const Shape cases[] = {
        // HTTP, SOCKS5
        {"http://u:p@h.example:8080", "",
         R"({"protocol":"http","settings":{"servers":[{"address":"h.example","port":8080,"users":[{"user":"u","pass":"p"}]}]},"streamSettings":{"network":"tcp"},"tag":"proxy"})"},
        {"https://h:1", "/settings/servers/0", R"({"address":"h","port":1})"},
        {"socks5://host:1080", "",
         R"({"protocol":"socks","settings":{"servers":[{"address":"host","port":1080}]},"streamSettings":{"network":"tcp"},"tag":"proxy"})"},
        {"SOCKS5://host:+1080:us:pa", "/settings/servers/0",
         R"({"address":"host","port":1080,"users":[{"user":"us","pass":"pa"}]})"},
        // Trojan
        {"trojan://pw@t.example?sni=a&serverName=b&allowInsecure=1&headerType=http", "",
         R"({"mux":{"concurrency":-1,"enabled":false},"protocol":"trojan","settings":{"servers":[{"address":"t.example","port":443,"level":1,"password":"pw"}]},"streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"fingerprint":"","serverName":"a"},"tcpSettings":{"header":{"type":"http"}}},"tag":"proxy"})"},
        {"trojan://host:443", "/settings/servers/0/password", R"("")"},
        {"trojan://p%20w@h:1?security=none&allowInsecure=true&serverName=b", "/streamSettings",
         R"({"network":"tcp","security":"none","tlsSettings":{"allowInsecure":true,"fingerprint":"","serverName":"b","show":false}})"},
        {"trojan://p%20w@h:1", "/settings/servers/0/password", R"("p%20w")"},
        // VMess
        {vmess(R"({"add":"v.example","port":70000,"id":"x","aid":4294967295,"net":"ws","path":"/p","tls":"tls","host":"hh"})"), "",
         R"({"mux":{"concurrency":-1,"enabled":false},"protocol":"vmess","settings":{"vnext":[{"address":"v.example","port":4464,"users":[{"id":"x","alterId":-1,"security":"auto"}]}]},"streamSettings":{"network":"ws","security":"tls","tlsSettings":{"allowInsecure":false,"show":false,"serverName":"hh"},"wsSettings":{"path":"/p","headers":{"Host":"hh"}}},"tag":"proxy"})"},
        {vmess(R"({"port":"443"})"), "/settings/vnext/0/port", "0"},
        {vmess(R"({"port":65536})"), "/settings/vnext/0/port", "0"},
        {vmess(R"({"port":-1,"aid":1.5})"), "/settings/vnext/0", R"({"address":"","port":0,"users":[{"id":"","alterId":0,"security":"auto"}]})"},
        {vmess(R"({"tls":"none","sni":"s"})"), "/streamSettings", R"({"network":"tcp"})"},
        {vmess(R"({"tls":"tls","sni":"s","host":"h"})"), "/streamSettings/tlsSettings/serverName", R"("s")"},
        {vmess(R"({"tls":"tls"})"), "/streamSettings/tlsSettings", R"({"allowInsecure":false,"show":false})"},
        {vmess(R"({"net":"ws"})"), "/streamSettings", R"({"network":"ws"})"},
        {vmess(R"({"net":"ws","path":"/x"})"), "/streamSettings/wsSettings", R"({"path":"/x","headers":{}})"},
        {vmess(R"({"net":"tcp","path":"/"})"), "/streamSettings/tcpSettings",
         R"({"header":{"type":"http","request":{"version":"1.1","method":"GET","path":["/"],"headers":{"Host":[""],"User-Agent":[""],"Accept-Encoding":["gzip, deflate"],"Connection":["keep-alive"],"Pragma":"no-cache"}}}})"},
        {vmess(R"({"net":"grpc","path":"/x","security":"aes-128-gcm"})"), "/streamSettings", R"({"network":"grpc"})"},
        {vmess("[]"), "/settings/vnext/0", R"({"address":"","port":0,"users":[{"id":"","alterId":0,"security":"auto"}]})"},
        // VLESS
        {"vless://" + id + "@l.example", "",
         R"({"tag":"proxy","protocol":"vless","settings":{"vnext":[{"address":"l.example","port":443,"users":[{"id":")" + id +
             R"(","alterId":0,"security":"auto","encryption":"none"}]}]},"mux":{"enabled":false,"concurrency":-1},"streamSettings":{"network":"tcp"}})"},
        {"vless://h:1", "/settings/vnext/0/users/0/id", R"("")"},
        {"vless://i@h:1?flow=", "/settings/vnext/0/users/0/flow", R"("")"},
        {"vless://i@h:1?headerType=http", "/streamSettings", R"({"network":"tcp"})"},
        {"vless://i@h:1?type=tcp&headerType=http", "/streamSettings", R"({"network":"tcp","tcpSettings":{"header":{"type":"http"}}})"},
        {"vless://i@h:1?type=tcp&headerType=none", "/streamSettings", R"({"network":"tcp"})"},
        {"vless://i@h:1?type=kcp", "/streamSettings/kcpSettings",
         R"({"mtu":1350,"tti":50,"uplinkCapacity":12,"downlinkCapacity":100,"congestion":false,"readBufferSize":2,"writeBufferSize":2,"header":{"type":"none"}})"},
        {"vless://i@h:1?type=ws", "/streamSettings", R"({"network":"ws"})"},
        {"vless://i@h:1?type=ws&host=w", "/streamSettings", R"({"network":"ws","wsSettings":{"path":"/","headers":{"Host":"w"}}})"},
        {"vless://i@h:1?type=grpc&mode=gun", "/streamSettings", R"({"network":"grpc","grpcSettings":{"serviceName":"","multiMode":false}})"},
        {"vless://i@h:1?type=grpc&mode=multi&serviceName=s", "/streamSettings/grpcSettings", R"({"serviceName":"s","multiMode":true})"},
        {"vless://i@H.Example:1?security=tls&allowInsecure=1", "/streamSettings",
         R"({"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":false,"serverName":"H.Example"}})"},
        {"vless://i@h:1?security=tls&serverName=b&fp=firefox&type=ws&path=%2Fa+b", "/streamSettings",
         R"({"network":"ws","wsSettings":{"path":"/a b","headers":{}},"security":"tls","tlsSettings":{"allowInsecure":false,"serverName":"b","fingerprint":"firefox"}})"},
        {"vless://i@h:1?security=reality&pbk=k&sid=s", "/streamSettings",
         R"({"network":"tcp","security":"reality","realitySettings":{"show":false,"serverName":"","fingerprint":"chrome","publicKey":"k","shortId":"s","spiderX":""}})"},
        {"vless://i@h:1?security=none", "/streamSettings", R"({"network":"tcp","security":"none"})"},
        {"vless://i@[0:0::1]:2", "/settings/vnext/0/address", R"("[::1]")"},
        // Shadowsocks
        {"ss://aes-128-gcm:p%40ss@s.example", "",
         R"({"tag":"proxy","protocol":"shadowsocks","settings":{"servers":[{"address":"s.example","method":"aes-128-gcm","ota":false,"password":"p%40ss","port":8388,"level":1}]},"streamSettings":{"network":"tcp"},"mux":{"enabled":false,"concurrency":-1}})"},
        {"ss://" + base64("aes-256-gcm:a:b") + "@s.example:9000#tag", "/settings/servers/0",
         R"({"address":"s.example","method":"aes-256-gcm","ota":false,"password":"a:b","port":9000,"level":1})"},
        {"ss://" + base64("m:p") + "@s.example", "/settings/servers/0", R"({"address":"","method":"m","ota":false,"password":"p","port":0,"level":1})"},
        // The "/" of the base64 text ends the URL's authority, so the bad port reaches the raw split.
        {"ss://bTo/cA==@s.example:port", "/settings/servers/0", R"({"address":"s.example","method":"m","ota":false,"password":"?p","port":8388,"level":1})"},
        {"ss://" + base64("aes-256-gcm:p@s.example:1"), "/settings/servers/0", R"({"address":"","method":"","ota":false,"password":"","port":0,"level":1})"},
        {"SS://" + base64("m:p") + "@h:1", "/settings/servers/0", R"({"address":"","method":"","ota":false,"password":"","port":0,"level":1})"},
        {"ss://m:p@h:1?obfs=http&obfs-host=o.example", "/streamSettings/tcpSettings",
         R"({"header":{"type":"http","request":{"version":"1.1","method":"GET","path":["/"],"headers":{"Host":["o.example"],"User-Agent":[""],"Accept-Encoding":["gzip, deflate"],"Connection":["keep-alive"],"Pragma":"no-cache"}}}})"},
        {"ss://m:p@h:1?obfs-uri=/x", "/streamSettings", R"({"network":"tcp"})"},
        {"ss://m:p@h:1?obfs-host=o&obfs-uri=/u", "/streamSettings/tcpSettings/header/request/path", R"(["/u"])"},
    };
    // The Trojan case above checks every member except `show`, which the pointer form covers.
    for (const auto& c : cases) {
        auto r = parse_proxy_link(c.link);
        ASSERT_TRUE(r.ok()) << c.link << ": " << r.error();
        J got = r->at(J::json_pointer(c.pointer));
        if (c.pointer.empty() && c.link.rfind("trojan://pw@t.example", 0) == 0) {
            EXPECT_EQ(got["streamSettings"]["tlsSettings"]["show"], false);
            got["streamSettings"]["tlsSettings"].erase("show");
        }
        EXPECT_EQ(got.dump(), J::parse(c.expected).dump()) << c.link << " at " << c.pointer;
    }
}

// ---- the configuration document ----

TEST(CoreConfig, DocumentTextIsExact) {
    load_settings_for_test(R"({"proxy":{"dns_servers":["1.1.1.1","8.8.8.8","9.9.9.9"]}})");
    auto text = build_core_config(18080, "http://h:8080");
    ASSERT_TRUE(text.ok()) << text.error();
    const char* expected = R"({
  "log": {
    "loglevel": "warning"
  },
  "routing": {
    "domainStrategy": "AsIs",
    "rules": [
      {
        "type": "field",
        "inboundTag": [
          "global-agent-in"
        ],
        "protocol": [
          "udp"
        ],
        "port": 53,
        "outboundTag": "dns-out"
      }
    ]
  },
  "inbounds": [
    {
      "port": 18080,
      "listen": "127.0.0.1",
      "protocol": "http",
      "settings": {
        "timeout": 5
      }
    },
    {
      "port": 28080,
      "listen": "127.0.0.1",
      "protocol": "socks",
      "settings": {
        "timeout": 5
      }
    }
  ],
  "outbounds": [
    {
      "protocol": "http",
      "settings": {
        "servers": [
          {
            "address": "h",
            "port": 8080
          }
        ]
      },
      "streamSettings": {
        "network": "tcp"
      },
      "tag": "proxy"
    },
    {
      "protocol": "dns",
      "tag": "dns-out",
      "settings": {
        "addresses": [
          "1.1.1.1",
          "8.8.8.8",
          "9.9.9.9"
        ],
        "queryStrategy": "tcp_only"
      }
    },
    {
      "protocol": "freedom",
      "tag": "direct"
    }
  ]
})";
    EXPECT_EQ(*text, expected);
}

TEST(CoreConfig, SocksPortWrapsAndTextsStayRaw) {
    struct Case {
        std::uint16_t port, socks;
    } cases[] = {{60000, 4464}, {55536, 0}, {1, 10001}};
    for (auto c : cases) {
        auto text = build_core_config(c.port, "socks5://h:1");
        ASSERT_TRUE(text.ok());
        auto doc = J::parse(*text);
        EXPECT_EQ(doc["inbounds"][0]["port"], c.port);
        EXPECT_EQ(doc["inbounds"][1]["port"], c.socks);
    }
    // Non-ASCII is written as it is; quotes and control characters are escaped; empty objects are {}.
    auto text = build_core_config(
        1, vmess(R"({"add":"h","port":1,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"ws","path":"/\"é\u0001"})"));
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_NE(text->find(R"("path": "/\"é\u0001")"), std::string::npos) << *text;
    EXPECT_NE(text->find(R"("headers": {})"), std::string::npos);
    EXPECT_NE(text->back(), '\n');
}

TEST(CoreConfig, LinkWithoutServerIsRefusedBeforeAnyFile) {
    const std::string cases[] = {
        "ss://" + base64("aes-256-gcm:p@s.example:1"),  // whole description encoded: no server readable
        vmess(R"({"id":"x"})"),
        "socks5://:1080",
        "http://h:0",
        "trojan://pw@h:0",
    };
    for (const auto& link : cases) {
        auto text = build_core_config(1, link);
        ASSERT_FALSE(text.ok()) << link;
        EXPECT_EQ(text.error(), "代理链接缺少服务器地址或端口") << link;
    }
    auto refused = build_core_config(1, "ftp://x");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "不支持的代理类型: ftp");
}

TEST(CoreConfig, LinkTheCoreWouldRefuseIsRefusedBeforeAnyFile) {
    const std::string uuid = "b831381d-6324-4d53-ad4f-8cda48b30811";
    const Refusal refused[] = {
        {"trojan://h:443", "Trojan链接缺少密码"},
        {"trojan://@h:443?sni=x", "Trojan链接缺少密码"},
        {vmess(R"({"add":"h","port":1,"id":")" + uuid + R"(","aid":70000})"), "VMess链接的alterId超出范围 (0-65535): 70000"},
        {vmess(R"({"add":"h","port":1,"id":")" + uuid + R"(","aid":4294967295})"), "VMess链接的alterId超出范围 (0-65535): -1"},
        {vmess(R"({"add":"h","port":1,"id":"not-a-uuid"})"), "VMess链接的用户ID不是UUID"},
        {vmess(R"({"add":"h","port":1,"id":"b831381d-6324-4d53-ad4f-8cda48b3081g"})"), "VMess链接的用户ID不是UUID"},
        {vmess(R"({"add":"h","port":1})"), "VMess链接的用户ID不是UUID"},
        {"vless://abc@h:443", "VLESS链接的用户ID不是UUID"},
        {"vless://b831381d6324-4d53-ad4f-8cda48b30811x@h:443", "VLESS链接的用户ID不是UUID"},
        {"ss://rc4-md5:pw@h:1", "不支持的Shadowsocks加密方式: rc4-md5"},
        {"ss://" + base64("aes-128-cfb:pw") + "@h:1", "不支持的Shadowsocks加密方式: aes-128-cfb"},
        {"ss://" + base64("aes-128-gcm:") + "@h:1", "Shadowsocks链接缺少密码"},
    };
    for (const auto& c : refused) {
        auto text = build_core_config(1, c.link);
        ASSERT_FALSE(text.ok()) << c.link;
        EXPECT_EQ(text.error(), c.text) << c.link;
    }
    const std::string accepted[] = {
        "trojan://pw@h:443",
        vmess(R"({"add":"h","port":1,"id":")" + uuid + R"(","aid":65535})"),
        vmess(R"({"add":"h","port":1,"id":"B831381D63244D53AD4F8CDA48B30811"})"),
        "vless://" + uuid + "@h:443",
        "ss://AES-256-GCM:pw@h:1",
        "ss://chacha20-ietf-poly1305:pw@h:1",
        "ss://" + base64("none:") + "@h:1",
    };
    for (const auto& link : accepted) {
        auto text = build_core_config(1, link);
        EXPECT_TRUE(text.ok()) << link << ": " << text.error();
    }
}

TEST(CoreConfig, FileIsPrivateAndReplacedWhole) {
    tolvany::test::TempDir dir;
    ASSERT_EQ(::setenv("TMPDIR", dir.str().c_str(), 1), 0);
    auto folder = ensure_config_dir();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_EQ(*folder, dir.str() + "/quorvane_xray_config");
    struct stat st{};
    ASSERT_EQ(::stat(folder->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(write_core_config(*folder, 18080, std::string(5000, 'x')).ok());
    auto path = write_core_config(*folder, 18080, "short");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, *folder + "/18080.json");
    std::ifstream in(*path);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "short");
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Only the one file is left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(*folder), {}), 1);

    // A temporary folder that does not exist yet is made with its parents.
    ASSERT_EQ(::setenv("TMPDIR", (dir / "a/b").c_str(), 1), 0);
    auto nested = ensure_config_dir();
    ASSERT_TRUE(nested.ok()) << nested.error();
    EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b/quorvane_xray_config"));
    ::unsetenv("TMPDIR");
}

// ---- the system's choice of a local port ----

TEST(PickFreePort, ClaimsEachPortAndAvoidsBusySocksCompanions) {
    // A network namespace of this thread alone, with a port range of four ports, so that the system
    // has to offer the same few ports again and again.
    std::string skip;
    std::vector<std::uint16_t> picked;
    std::thread([&] {
        if (::unshare(CLONE_NEWNET) != 0) {
            skip = "no network namespace of our own: " + std::string(std::strerror(errno));
            return;
        }
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        ifreq ifr{};
        std::strcpy(ifr.ifr_name, "lo");
        ::ioctl(s, SIOCGIFFLAGS, &ifr);
        ifr.ifr_flags |= IFF_UP;
        ::ioctl(s, SIOCSIFFLAGS, &ifr);
        ::close(s);
        std::ofstream("/proc/sys/net/ipv4/ip_local_port_range") << "30000 30003";
        // The SOCKS companion of 30001 is taken.
        int busy = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(40001);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(busy, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(busy, 1) != 0) {
            skip = "loopback unusable in the namespace";
            return;
        }
        auto pick = [] {
            auto p = pick_free_port();
            return p.ok() ? *p : std::uint16_t{0};
        };
        for (int i = 0; i < 4; ++i) picked.push_back(pick());
        release_picked_port(picked[1]);
        picked.push_back(pick());  // the released port is offered again
        for (auto p : picked) release_picked_port(p);
        ::close(busy);
    }).join();
    if (!skip.empty()) GTEST_SKIP() << skip;
    ASSERT_EQ(picked.size(), 5u);
    std::set<std::uint16_t> first_three(picked.begin(), picked.begin() + 3);
    EXPECT_EQ(first_three, (std::set<std::uint16_t>{30000, 30002, 30003}));
    EXPECT_EQ(picked[3], 30001);  // nothing better left
    EXPECT_EQ(picked[4], picked[1]);
}

// ---- URL reading against Node's WHATWG parser ----

TEST(ShareUrl, MatchesNodeUrlParser) {
    std::vector<std::string> links = {
        "trojan://pass@host.example:443?security=tls&sni=a.b#frag",
        "trojan://host:443",
        "trojan://p:q:r@h",
        "trojan://a@b@h:1",
        "trojan://us%41er:pa%zzss@H.EXAMPLE:0443/path?x=1",
        "trojan://pw@h:",
        "trojan://pw@h:99999",
        "trojan://:443",
        "trojan://pw@",
        "trojan://",
        "trojan:opaque?x=y",
        "trojan:/p/q?x=y",
        "  trojan://p\tw@h:1  ",
        "trojan://pw@ho st:1",
        "trojan://pw@h^x:1",
        "trojan://pw@h%20x:1",
        "trojan://pé@hé.example:1",
        "trojan://p w\"<>`{}|@h:1",
        "vless://id@[::1]:8443?type=ws&path=%2Fws&host=a+b",
        "vless://id@[0:0:0:0:0:0:0:1]?a=1&a=2&&b&=c",
        "vless://id@[::ffff:1.2.3.4]:1",
        "vless://id@[1:0:0:2:0:0:0:3]:1",
        "vless://id@[::1",
        "vless://id@[zz::1]:1",
        "vless://id@h:1?q=%E4%B8%AD&bad=%ff&plus=a+b&eq=a=b",
        "vless://id@h:1#?notquery=1",
        "vless://id@h:1/p?q=1#f?x",
        "ss://YWVzLTI1Ni1nY206cGFzcw==@h:8388",
        "ss://ab/c=@h:1",
        "ss://m:p%40ss@s.example",
        "ss://m:@h:1",
        "SS://m:p@h:1",
        "ss:\\\\h:1",
        "shadowsocks://m:p@h\\x:1",
    };
    links.push_back(std::string("vless://id@[::1\0garbage]:443", 28));
    links.push_back(std::string("vless://id@[::1]\0:443", 21));
    tolvany::test::TempDir dir;
    auto in_path = dir / "links.json";
    std::ofstream(in_path) << nlohmann::json(links).dump();
    auto script = (tolvany::test::source_dir() / "tests/core/command/proxy/url_reference.js").string();
    auto out_path = (dir / "out.json").string();
    auto node = tolvany::test::spawn({"/bin/sh", "-c", "exec /usr/bin/node \"$0\" < \"$1\" > \"$2\"", script,
                                      in_path.string(), out_path});
    ASSERT_EQ(node->wait(), 0);
    std::ifstream out(out_path);
    auto reference = nlohmann::json::parse(out);
    ASSERT_EQ(reference.size(), links.size());
    for (std::size_t i = 0; i < links.size(); ++i) {
        auto mine = parse_share_url(links[i]);
        const auto& ref = reference[i];
        ASSERT_EQ(mine.has_value(), !ref.is_null()) << links[i];
        if (!mine) continue;
        EXPECT_EQ(mine->username, ref["username"]) << links[i];
        EXPECT_EQ(mine->password, ref["password"]) << links[i];
        EXPECT_EQ(mine->host, ref["host"]) << links[i];
        if (ref["port"].is_null()) EXPECT_FALSE(mine->port) << links[i];
        else EXPECT_EQ(mine->port.value_or(0xFFFFFFFF), ref["port"].get<unsigned>()) << links[i];
        EXPECT_EQ(nlohmann::json(mine->query), ref["query"]) << links[i];
    }
}

// ---- the options record ----

struct OptionsCase {
    std::string options;  // JSON text of `options`
    std::string error;    // expected reason, "" for success
    std::string channel = "ads";
    std::uint64_t timeout = 15;
    std::uint16_t port = 0;
    bool kill = true;
};

TEST(TestProxyOptions, DecodesBothFormsAndRefusesBadFields) {
    const OptionsCase cases[] = {
        {"null", ""},
        {"{}", ""},
        {R"({"channel":null,"port":null,"extra":1})", ""},
        {R"({"channel":"ipinfo","timeout_secs":3,"port":18080,"kill":false})", "", "ipinfo", 3, 18080, false},
        {R"(["yalala",0,65535,null])", "", "yalala", 0, 65535, true},
        {R"([null,null,null,null])", ""},
        {R"(["ads",1,2])", "invalid length 3, expected struct TestProxyOptions with 4 elements"},
        {R"(["ads",1,2,true,5])", "invalid length 5, expected struct TestProxyOptions with 4 elements"},
        {R"({"timeout_secs":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"timeout_secs":1.5})", "invalid type: floating point `1.5`, expected u64"},
        {R"({"port":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"kill":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"channel":1})", "invalid type: integer `1`, expected a string"},
        {R"("ads")", "invalid type: string \"ads\", expected struct TestProxyOptions"},
        {R"({"port":1,"port":2})", "duplicate field `port`"},
    };
    for (const auto& c : cases) {
        if (c.error.empty()) {
            auto j = nlohmann::json::parse(c.options);
            TestProxyOptions o = j.is_null() ? TestProxyOptions{} : decode_test_proxy_options(j);
            EXPECT_EQ(o.channel, c.channel) << c.options;
            EXPECT_EQ(o.timeout_secs, c.timeout) << c.options;
            EXPECT_EQ(o.port, c.port) << c.options;
            EXPECT_EQ(o.kill, c.kill) << c.options;
        } else {
            // Through the dispatcher: the refusal comes before anything is located or started.
            auto r = tolvany::test::call("test_proxy", R"({"proxy":"http://h:1","options":)" + c.options + "}");
            EXPECT_FALSE(r.ok) << c.options;
            EXPECT_EQ(r.payload, "invalid args `options` for command `test_proxy`: " + c.error) << c.options;
        }
    }
}

}  // namespace
}  // namespace tolvany::proxy
