#pragma once
// Where the proxy core and its configuration files live, and the configuration document itself.
#include <cstdint>
#include <string>
#include <string_view>

#include "command/proxy/links.hpp"
#include "core/result.hpp"

namespace tolvany::proxy {

struct CoreLocation {
    std::string program;     // <resources>/core/xray
    std::string config_dir;  // private folder under the temporary folder
};

// The core program must exist. The configuration folder is not created here.
Result<CoreLocation> locate_proxy_core();

// Creates the private configuration folder (mode 0700) when missing; its path.
Result<std::string> ensure_config_dir();

// The outbound must name a server: a link that cannot reach anyone is refused before any start.
Status check_usable_outbound(const Outbound& outbound);

// The configuration document for local port `port` and the share link, as its exact text.
Result<std::string> build_core_config(std::uint16_t port, std::string_view link);

// Writes `text` to <dir>/<port>.json (mode 0600), replacing an older file whole.
Result<std::string> write_core_config(const std::string& dir, std::uint16_t port, const std::string& text);

}  // namespace tolvany::proxy
