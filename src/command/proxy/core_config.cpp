/*
 * Prepares what the proxy core needs to start: where its program is, a private folder for
 * configurations, and a JSON configuration made from a proxy link. build_core_config parses the
 * link, has check_usable_outbound refuse what the core would not load, and only then assembles the
 * document. write_core_config puts that text in a file named after the port, in a folder the
 * caller passes in. The functions share no changing state; each reports failure as an error text.
 */
#include "command/proxy/core_config.hpp"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::proxy {
namespace {

using J = nlohmann::ordered_json;

// Used by locate_proxy_core and ensure_config_dir alike, which must name the same folder.
constexpr const char* kConfigFolder = "quorvane_xray_config";

// A setting that is missing or not an array gives an empty list, and elements that are not strings
// are passed over.
J dns_addresses() {
    J a = J::array();
    if (const auto* s = setting("proxy.dns_servers"); s && s->is_array()) {
        for (const auto& v : *s)
            if (v.is_string()) a.push_back(v.get<std::string>());
    }
    return a;
}

// The cipher methods the core implements; it reads their names in any ASCII letter case.
constexpr const char* kShadowsocksMethods[] = {
    "aes-128-gcm", "aes-256-gcm", "chacha20-poly1305", "chacha20-ietf-poly1305", "xchacha20-poly1305",
    "xchacha20-ietf-poly1305", "none", "plain", "2022-blake3-aes-128-gcm", "2022-blake3-aes-256-gcm",
    "2022-blake3-chacha20-poly1305"};

bool core_has_method(const std::string& method) {
    // strcasecmp stops at a NUL, so without this test "none" followed by a NUL and more text would
    // pass as "none".
    if (method.find('\0') != std::string::npos) return false;
    return std::any_of(std::begin(kShadowsocksMethods), std::end(kShadowsocksMethods),
                       [&](const char* m) { return ::strcasecmp(m, method.c_str()) == 0; });
}

// Expects a name that core_has_method has already accepted, since it does not look for a NUL
// itself.
bool keyless_method(const std::string& method) {
    return ::strcasecmp(method.c_str(), "none") == 0 || ::strcasecmp(method.c_str(), "plain") == 0;
}

// A missing member, one of another type and an empty string all give "", so callers need a single
// empty() test for the three.
std::string text_member(const J& o, const char* name) {
    auto it = o.find(name);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The textual form of a UUID: 32 hex digits, with the four hyphens at their places or none.
bool is_uuid(std::string_view s) {
    // isxdigit is undefined for negative values, which a plain char above 0x7F can have; hence the
    // cast.
    auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    if (s.size() == 32) return std::all_of(s.begin(), s.end(), hex);
    if (s.size() != 36) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The groups are 8, 4, 4, 4 and 12 digits long, which puts the hyphens at indexes 8, 13,
        // 18 and 23.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? s[i] != '-' : !hex(s[i])) return false;
    }
    return true;
}

J inbound(std::uint16_t port, const char* protocol) {
    J in;
    in["port"] = port;
    // Bound to the loopback address, so other machines cannot connect to the proxy.
    in["listen"] = "127.0.0.1";
    in["protocol"] = protocol;
    in["settings"] = J{{"timeout", 5}};
    return in;
}

}  // namespace

Result<CoreLocation> locate_proxy_core() {
    auto res = platform::resource_dir();
    if (!res) return fail("无法获取应用目录");
    std::string program = *res + "/core/xray";
    struct stat st{};
    // Tests only that the path exists, not that it can be executed.
    if (::stat(program.c_str(), &st) != 0) return fail(fmt::format("xray不存在: {}", program));
    // The folder is only named here; ensure_config_dir is what creates it.
    return CoreLocation{program, platform::temp_dir() + "/" + kConfigFolder};
}

Result<std::string> ensure_config_dir() {
    std::error_code ec;
    std::filesystem::create_directories(platform::temp_dir(), ec);  // missing parents first
    if (ec) return fail(fmt::format("创建配置目录失败: {}", platform::sys_error_text(ec.value())));
    std::string why;
    auto dir = platform::private_temp_dir(kConfigFolder, &why);
    if (!dir) return fail(fmt::format("创建配置目录失败: {}", why));
    return *dir;
}

Status check_usable_outbound(const Outbound& ob) {
    // Points into ob, so it is valid only as long as the outbound is. The server entry is the
    // first element of "servers" or "vnext"; should both lists be filled, "vnext" wins because it
    // is looked at last.
    const J* server = nullptr;
    if (auto s = ob.find("settings"); s != ob.end()) {
        for (const char* list : {"servers", "vnext"}) {
            auto l = s->find(list);
            if (l != s->end() && l->is_array() && !l->empty()) server = &(*l)[0];
        }
    }
    // Each test guards the next: get_ref and get would throw on a member of the wrong type, and
    // server may still be null. An empty address or port 0 counts as missing.
    bool ok = server && server->contains("address") && (*server)["address"].is_string() &&
              !(*server)["address"].get_ref<const std::string&>().empty() && server->contains("port") &&
              (*server)["port"].is_number() && (*server)["port"].get<int>() != 0;
    if (!ok) return fail("代理链接缺少服务器地址或端口");

    // What the core itself refuses to load: caught here, before anything is written or started.
    const std::string protocol = ob.value("protocol", "");
    const J* user = nullptr;
    if (auto users = server->find("users"); users != server->end() && users->is_array() && !users->empty())
        user = &(*users)[0];
    if (protocol == "trojan" && text_member(*server, "password").empty()) return fail("Trojan链接缺少密码");
    if (protocol == "vmess" || protocol == "vless") {
        // A missing id arrives as "" and is refused by is_uuid because of its length.
        if (!user || !is_uuid(text_member(*user, "id")))
            return fail(protocol == "vmess" ? "VMess链接的用户ID不是UUID" : "VLESS链接的用户ID不是UUID");
        // alterId may be absent. If present it must be a whole number from 0 to 65535, so 65536 or
        // "0" in quotes is refused and shown in the error.
        if (auto aid = user->find("alterId");
            aid != user->end() && (!aid->is_number_integer() || aid->get<std::int64_t>() < 0 || aid->get<std::int64_t>() > 65535))
            return fail(fmt::format("VMess链接的alterId超出范围 (0-65535): {}", aid->dump()));
    }
    if (protocol == "shadowsocks") {
        const std::string method = text_member(*server, "method");
        // Comes before the password test, because keyless_method relies on a known name.
        if (!core_has_method(method)) return fail(fmt::format("不支持的Shadowsocks加密方式: {}", method));
        if (!keyless_method(method) && text_member(*server, "password").empty())
            return fail("Shadowsocks链接缺少密码");
    }
    // A protocol not named above passes with just an address and a port.
    return ok_status();
}

Result<std::string> build_core_config(std::uint16_t port, std::string_view link) {
    auto outbound = parse_proxy_link(link);
    if (!outbound) return fail(outbound.error());
    // Runs before the outbound is moved into the document further down.
    if (auto usable = check_usable_outbound(*outbound); !usable) return fail(usable.error());

    J rule;
    rule["type"] = "field";
    rule["inboundTag"] = J::array({"global-agent-in"});
    rule["protocol"] = J::array({"udp"});
    rule["port"] = 53;
    rule["outboundTag"] = "dns-out";

    J dns;
    dns["protocol"] = "dns";
    dns["tag"] = "dns-out";
    dns["settings"] = J{{"addresses", dns_addresses()}, {"queryStrategy", "tcp_only"}};
    J direct;
    direct["protocol"] = "freedom";
    direct["tag"] = "direct";

    J doc;
    doc["log"] = J{{"loglevel", "warning"}};
    doc["routing"] = J{{"domainStrategy", "AsIs"}, {"rules", J::array({rule})}};
    // The SOCKS port is the HTTP port plus 10000, so 1080 goes with 11080. The sum fits 16 bits
    // for ports up to 55535.
    doc["inbounds"] = J::array({inbound(port, "http"), inbound(static_cast<std::uint16_t>(port + 10000), "socks")});
    // The link's outbound comes first because the core sends traffic that matches no rule to the
    // first outbound.
    doc["outbounds"] = J::array({std::move(*outbound), std::move(dns), std::move(direct)});
    // With the replace handler, bytes that are not valid UTF-8 become U+FFFD; the default handler
    // would throw.
    return doc.dump(2, ' ', false, J::error_handler_t::replace);
}

Result<std::string> write_core_config(const std::string& dir, std::uint16_t port, const std::string& text) {
    // One file per port: cores on different ports keep separate files, and writing again for a
    // port replaces its file.
    std::string path = fmt::format("{}/{}.json", dir, port);
    // Written beside the target and renamed over it, so a core never reads half a file.
    platform::PendingFile file;
    // Readable by the owner alone, since the configuration carries the proxy's password or user
    // id.
    Status st = file.create(path, 0600);
    // Each step runs only if the one before succeeded, so st ends up holding the first error and a
    // partly written file is never committed.
    if (st.ok()) st = file.append(text);
    if (st.ok()) st = file.commit();
    if (!st.ok()) return fail(fmt::format("写入配置失败: {}", st.error()));
    return path;
}

}  // namespace tolvany::proxy
