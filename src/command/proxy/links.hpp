#pragma once
// Share links to proxy-core outbound objects. Pure functions; members keep the order they are added.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvany::proxy {

using Outbound = nlohmann::ordered_json;

// Chooses the parser by the link's scheme (compared in lower case).
Result<Outbound> parse_proxy_link(std::string_view link);

Result<Outbound> parse_http_link(std::string_view link);
Result<Outbound> parse_socks5_link(std::string_view link);
Result<Outbound> parse_trojan_link(std::string_view link);
Result<Outbound> parse_vmess_link(std::string_view link);
Result<Outbound> parse_vless_link(std::string_view link);
Result<Outbound> parse_shadowsocks_link(std::string_view link);

// A decimal port: ASCII digits with one optional leading "+", 0 to 65535.
std::optional<std::uint16_t> parse_port_number(std::string_view s);

}  // namespace tolvany::proxy
