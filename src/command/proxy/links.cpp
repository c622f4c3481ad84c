/*
 * Turns the text of a share link into the JSON outbound object that the proxy core reads.
 * parse_proxy_link picks a parser by scheme; each parser either splits the link itself or goes
 * through parse_share_url, then fills server, stream and outer objects in turn. Failures come back
 * as a message in the Result, but success does not prove that the outbound names a server, because
 * missing fields often become defaults or empty strings. The objects are ordered_json, so the
 * order of the assignments is the order of the keys in the written document.
 */
#include "command/proxy/links.hpp"

#include <fmt/format.h>
#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "command/proxy/share_url.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"

namespace tolvany::proxy {
namespace {

using J = nlohmann::ordered_json;

// The two mux helpers hold the same values and differ only in key order, which ordered_json keeps;
// merging them would change the text produced for some schemes.
J mux_concurrency_first() { return J{{"concurrency", -1}, {"enabled", false}}; }
J mux_enabled_first() { return J{{"enabled", false}, {"concurrency", -1}}; }

// Full Unicode lower case (root locale), so that a scheme such as "TRÖJAN" reads "tröjan".
std::string lower(std::string_view s) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// Null means the key is absent; a key stored with an empty value gives a pointer to that empty
// string. The pointer refers into `u` and must not outlive it.
const std::string* query(const ShareUrl& u, const char* name) {
    auto it = u.query.find(name);
    return it == u.query.end() ? nullptr : &it->second;
}

// The fallback stands in for an absent key only, so an empty value that is present is returned as
// it is.
std::string query_or(const ShareUrl& u, const char* name, std::string fallback) {
    const auto* v = query(u, name);
    return v ? *v : std::move(fallback);
}

// Empty pieces are kept and there is at least one piece, so callers can rely on the count: "a::b"
// gives "a", "" and "b", and "" gives one empty piece. The pieces are views into `s`.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (;;) {
        auto p = s.find(sep, start);
        out.push_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
        if (p == std::string_view::npos) break;
        start = p + 1;
    }
    return out;
}

// Builds the HTTP request header that the vmess and shadowsocks parsers put into tcpSettings. An
// empty host still yields a Host entry, holding one empty string.
J http_header_request(const std::string& path, const std::string& host) {
    J headers;
    headers["Host"] = J::array({host});
    headers["User-Agent"] = J::array({""});
    headers["Accept-Encoding"] = J::array({"gzip, deflate"});
    headers["Connection"] = J::array({"keep-alive"});
    headers["Pragma"] = "no-cache";
    J request;
    request["version"] = "1.1";
    request["method"] = "GET";
    request["path"] = J::array({path});
    request["headers"] = std::move(headers);
    return request;
}

}  // namespace

// Accepts one leading '+', then ASCII digits only: "+443" gives 443 and "0080" gives 80, while "",
// "+" and "65536" give nullopt. Zero is accepted.
std::optional<std::uint16_t> parse_port_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Tested after each digit, so `v` is at most 65535 before the next multiplication and a
        // long digit string cannot overflow it.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

Result<Outbound> parse_proxy_link(std::string_view link) {
    // Without a ':' the whole link is taken as the scheme and ends up in the error text. Only this
    // copy is lowered; the parser gets the link as written, so passwords and ids keep their case.
    std::string scheme = lower(link.substr(0, link.find(':')));
    if (scheme == "ss" || scheme == "shadowsocks") return parse_shadowsocks_link(link);
    if (scheme == "http" || scheme == "https") return parse_http_link(link);
    if (scheme == "vmess") return parse_vmess_link(link);
    if (scheme == "vless") return parse_vless_link(link);
    if (scheme == "socks5") return parse_socks5_link(link);
    if (scheme == "trojan") return parse_trojan_link(link);
    return fail(fmt::format("不支持的代理类型: {}", scheme));
}

Result<Outbound> parse_http_link(std::string_view link) {
    // \p{Nd} as the digit class: a non-ASCII decimal digit matches and is then refused as a port.
    static const RE2 re(R"(^https?://(?:([^:]+):([^@]+)@)?([^:]+):(\p{Nd}+)$)");
    std::string_view g[4];
    bool has[4] = {};
    re2::StringPiece sp[5];
    if (!re.Match(re2::StringPiece(link.data(), link.size()), 0, link.size(), RE2::UNANCHORED, sp, 5))
        return fail(fmt::format("HTTP代理格式错误: {}", link));
    for (int k = 0; k < 4; ++k) {
        // A group that took no part in the match has null data. That is how a link without
        // credentials is told apart, and `users` is then left out.
        has[k] = sp[k + 1].data() != nullptr;
        g[k] = std::string_view(sp[k + 1].data() ? sp[k + 1].data() : "", sp[k + 1].size());
    }
    auto port = parse_port_number(g[3]);
    if (!port) return fail("端口解析失败");
    J server;
    server["address"] = std::string(g[2]);
    server["port"] = *port;
    if (has[0] && has[1]) server["users"] = J::array({J{{"user", std::string(g[0])}, {"pass", std::string(g[1])}}});
    J out;
    out["protocol"] = "http";
    out["settings"] = J{{"servers", J::array({server})}};
    out["streamSettings"] = J{{"network", "tcp"}};
    out["tag"] = "proxy";
    return out;
}

Result<Outbound> parse_socks5_link(std::string_view link) {
    auto parts = split(link, ':');
    if (parts.size() != 3 && parts.size() != 5) return fail(fmt::format("SOCKS5代理格式错误: {}", link));
    std::string_view address = parts[1];
    while (!address.empty() && address.front() == '/') address.remove_prefix(1);
    auto port = parse_port_number(parts[2]);
    if (!port) return fail("端口解析失败");
    J server;
    server["address"] = std::string(address);
    server["port"] = *port;
    if (parts.size() == 5)
        server["users"] = J::array({J{{"user", std::string(parts[3])}, {"pass", std::string(parts[4])}}});
    J out;
    out["protocol"] = "socks";
    out["settings"] = J{{"servers", J::array({server})}};
    out["streamSettings"] = J{{"network", "tcp"}};
    out["tag"] = "proxy";
    return out;
}

// The user part of the URL is the password here. A missing port becomes 443, and the stream
// defaults to tcp with tls.
Result<Outbound> parse_trojan_link(std::string_view link) {
    auto u = parse_share_url(link);
    if (!u) return fail("Trojan链接格式错误");
    // `sni` wins over `serverName`; with neither, the server name is written as an empty string,
    // whereas the vless parser falls back to the host.
    const std::string* sni = query(*u, "sni");
    if (!sni) sni = query(*u, "serverName");
    const std::string* insecure = query(*u, "allowInsecure");
    std::string header_type = query_or(*u, "headerType", "none");

    J server;
    server["address"] = u->host;
    server["port"] = u->port.value_or(443);
    server["level"] = 1;
    server["password"] = u->username;
    J tls;
    // Only the exact text "true" turns this on; "1" or "True" leaves it false.
    tls["allowInsecure"] = insecure && *insecure == "true";
    tls["fingerprint"] = query_or(*u, "fingerprint", "");
    tls["serverName"] = sni ? *sni : std::string();
    tls["show"] = false;
    J stream;
    stream["network"] = query_or(*u, "type", "tcp");
    stream["security"] = query_or(*u, "security", "tls");
    stream["tlsSettings"] = std::move(tls);
    if (header_type != "none") stream["tcpSettings"] = J{{"header", J{{"type", header_type}}}};

    J out;
    out["mux"] = mux_concurrency_first();
    out["protocol"] = "trojan";
    out["settings"] = J{{"servers", J::array({server})}};
    out["streamSettings"] = std::move(stream);
    out["tag"] = "proxy";
    return out;
}

// The part after the prefix is Base64 of a JSON document. It is decoded, checked as UTF-8 and
// parsed without exceptions, and each of these steps has its own error message. Valid JSON that is
// not an object passes too, and every field then takes its default.
Result<Outbound> parse_vmess_link(std::string_view link) {
    constexpr std::string_view prefix = "vmess://";
    if (link.substr(0, prefix.size()) != prefix) return fail("VMess链接格式错误");
    auto bytes = base64::decode(link.substr(prefix.size()));
    if (!bytes) return fail("VMess内容Base64解码失败");
    if (!text::valid_utf8(*bytes)) return fail("VMess内容解码失败");
    nlohmann::json doc = nlohmann::json::parse(*bytes, nullptr, false);
    if (doc.is_discarded()) return fail("VMess配置JSON解析失败");

    // A value of another type counts as missing, so a numeric "net" reads as "tcp". An empty
    // string that is present is kept.
    auto str = [&](const char* key, const char* fallback) -> std::string {
        if (doc.is_object()) {
            auto it = doc.find(key);
            if (it != doc.end() && it->is_string()) return it->get<std::string>();
        }
        return fallback;
    };
    // A non-negative JSON integer, else nullopt.
    auto uint = [&](const char* key) -> std::optional<std::uint64_t> {
        if (!doc.is_object()) return std::nullopt;
        auto it = doc.find(key);
        if (it == doc.end()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
        return std::nullopt;
    };
    std::string add = str("add", ""), id = str("id", ""), net = str("net", "tcp"), tls = str("tls", "");
    std::string host = str("host", ""), path = str("path", ""), sni = str("sni", ""), security = str("security", "auto");
    // Keeps the low 16 bits, so 65979 becomes 443; a missing port becomes 0.
    auto port = static_cast<std::uint16_t>(uint("port").value_or(0) & 0xFFFF);
    // The low 32 bits are reread as a signed number: 4294967295 becomes -1.
    auto aid = static_cast<std::int32_t>(static_cast<std::uint32_t>(uint("aid").value_or(0) & 0xFFFFFFFFu));

    J user;
    user["id"] = id;
    user["alterId"] = aid;
    user["security"] = security;
    J vnext;
    vnext["address"] = add;
    vnext["port"] = port;
    vnext["users"] = J::array({user});
    J stream;
    stream["network"] = net;
    // For an empty value or "none", both `security` and `tlsSettings` are left out.
    if (!tls.empty() && tls != "none") {
        stream["security"] = tls;
        J ts;
        ts["allowInsecure"] = false;
        ts["show"] = false;
        // The server name is `sni`, else `host`; with both empty the key is left out.
        if (!sni.empty()) ts["serverName"] = sni;
        else if (!host.empty()) ts["serverName"] = host;
        stream["tlsSettings"] = std::move(ts);
    }
    if (net == "ws" && (!path.empty() || !host.empty())) {
        // Starts as an object because a default J would be written as null, not {}, when there is
        // no host.
        J headers = J::object();
        if (!host.empty()) headers["Host"] = host;
        stream["wsSettings"] = J{{"path", path}, {"headers", headers}};
    } else if (net == "tcp" && !path.empty()) {
        J header;
        header["type"] = "http";
        header["request"] = http_header_request(path, host);
        stream["tcpSettings"] = J{{"header", std::move(header)}};
    }
    J out;
    out["mux"] = mux_concurrency_first();
    out["protocol"] = "vmess";
    out["settings"] = J{{"vnext", J::array({vnext})}};
    out["streamSettings"] = std::move(stream);
    out["tag"] = "proxy";
    return out;
}

// Type and security are handled one after the other and independently, so any transport can be
// combined with any security. A value without a branch of its own is still copied into the stream,
// just without a settings object.
Result<Outbound> parse_vless_link(std::string_view link) {
    auto u = parse_share_url(link);
    if (!u) return fail("VLESS链接格式错误");
    J user;
    user["id"] = u->username;
    user["alterId"] = 0;
    user["security"] = "auto";
    user["encryption"] = "none";
    if (const auto* flow = query(*u, "flow")) user["flow"] = *flow;
    J vnext;
    vnext["address"] = u->host;
    vnext["port"] = u->port.value_or(443);
    vnext["users"] = J::array({user});

    J stream;
    stream["network"] = "tcp";
    // Without `type` the network stays tcp and `headerType` is not looked at.
    if (const auto* type = query(*u, "type")) {
        stream["network"] = *type;
        const std::string* header_type = query(*u, "headerType");
        if (*type == "grpc") {
            const auto* mode = query(*u, "mode");
            stream["grpcSettings"] = J{{"serviceName", query_or(*u, "serviceName", "")},
                                       {"multiMode", mode && *mode == "multi"}};
        } else if (*type == "tcp") {
            if (header_type && *header_type != "none")
                stream["tcpSettings"] = J{{"header", J{{"type", *header_type}}}};
        } else if (*type == "kcp") {
            J kcp;
            kcp["mtu"] = 1350;
            kcp["tti"] = 50;
            kcp["uplinkCapacity"] = 12;
            kcp["downlinkCapacity"] = 100;
            kcp["congestion"] = false;
            kcp["readBufferSize"] = 2;
            kcp["writeBufferSize"] = 2;
            kcp["header"] = J{{"type", header_type ? *header_type : std::string("none")}};
            stream["kcpSettings"] = std::move(kcp);
        } else if (*type == "ws") {
            const auto* host = query(*u, "host");
            // Either key is enough for wsSettings: a host alone gets the path "/", a path alone
            // gets empty headers. With neither, the block is left out.
            if (query(*u, "path") || host) {
                J headers = J::object();
                if (host) headers["Host"] = *host;
                stream["wsSettings"] = J{{"path", query_or(*u, "path", "/")}, {"headers", headers}};
            }
        }
    }
    if (const auto* security = query(*u, "security")) {
        stream["security"] = *security;
        // Missing reality keys are written as empty strings, except `fp`, which defaults to
        // "chrome". The tls branch below writes a fingerprint only when the link has one.
        if (*security == "reality") {
            J r;
            r["show"] = false;
            r["serverName"] = query_or(*u, "sni", "");
            r["fingerprint"] = query_or(*u, "fp", "chrome");
            r["publicKey"] = query_or(*u, "pbk", "");
            r["shortId"] = query_or(*u, "sid", "");
            r["spiderX"] = query_or(*u, "spx", "");
            stream["realitySettings"] = std::move(r);
        } else if (*security == "tls") {
            const auto* insecure = query(*u, "allowInsecure");
            const std::string* name = query(*u, "sni");
            if (!name) name = query(*u, "serverName");
            J t;
            t["allowInsecure"] = insecure && *insecure == "true";
            // The address being connected to serves as the server name when the link gives none.
            t["serverName"] = name ? *name : u->host;
            if (const auto* fp = query(*u, "fp")) t["fingerprint"] = *fp;
            stream["tlsSettings"] = std::move(t);
        }
    }
    J out;
    out["tag"] = "proxy";
    out["protocol"] = "vless";
    out["settings"] = J{{"vnext", J::array({vnext})}};
    out["mux"] = mux_enabled_first();
    out["streamSettings"] = std::move(stream);
    return out;
}

// Handles two shapes. A readable method:password@host:port is taken from the parsed URL; otherwise
// the part before '@' is decoded as Base64 of "method:password". When neither fits, the fields
// stay empty and the port 0, yet an outbound is still returned.
Result<Outbound> parse_shadowsocks_link(std::string_view link) {
    auto u = parse_share_url(link);
    if (!u) return fail("Shadowsocks链接格式错误");
    std::string address, method, password;
    std::uint16_t port = 0;
    if (!u->username.empty() && !u->password.empty()) {
        method = u->username;
        password = u->password;
        address = u->host;
        port = u->port.value_or(8388);
    } else {
        // The tag after '#' and the query are cut off first, so that neither becomes part of the
        // port text.
        std::string_view t = link.substr(0, link.find('#'));
        t = t.substr(0, t.find('?'));
        constexpr std::string_view prefix = "ss://";
        if (t.substr(0, prefix.size()) == prefix && t.substr(prefix.size()).find('@') != std::string_view::npos) {
            std::string_view body = t.substr(prefix.size());
            auto at = body.rfind('@');
            auto info = base64::decode(body.substr(0, at));
            if (!info) return fail("Shadowsocks Base64解码失败");
            if (!text::valid_utf8(*info)) return fail("Shadowsocks解码失败");
            // The first colon separates the two, so the password may hold more: "aes-256-gcm:a:b"
            // gives the password "a:b".
            auto colon = info->find(':');
            if (colon == std::string::npos) return fail("Shadowsocks格式错误");
            method = info->substr(0, colon);
            password = info->substr(colon + 1);
            auto server = split(body.substr(at + 1), ':');
            // Anything but host:port, such as an IPv6 address with its colons, leaves the address
            // empty. A port that does not parse becomes 8388 instead of failing the link.
            if (server.size() == 2) {
                address = std::string(server[0]);
                port = parse_port_number(server[1]).value_or(8388);
            }
        }
    }
    J server;
    server["address"] = address;
    server["method"] = method;
    server["ota"] = false;
    server["password"] = password;
    server["port"] = port;
    server["level"] = 1;
    J stream;
    stream["network"] = "tcp";
    const auto* obfs = query(*u, "obfs");
    const auto* obfs_host = query(*u, "obfs-host");
    // Either key is enough: `obfs-host` alone implies type "http", and `obfs` alone gives an empty
    // Host. The path comes from `obfs-uri`, else "/".
    if (obfs || obfs_host) {
        J header;
        header["type"] = obfs ? *obfs : std::string("http");
        header["request"] = http_header_request(query_or(*u, "obfs-uri", "/"), obfs_host ? *obfs_host : std::string());
        stream["tcpSettings"] = J{{"header", std::move(header)}};
    }
    J out;
    out["tag"] = "proxy";
    out["protocol"] = "shadowsocks";
    out["settings"] = J{{"servers", J::array({server})}};
    out["streamSettings"] = std::move(stream);
    out["mux"] = mux_enabled_first();
    return out;
}

}  // namespace tolvany::proxy
