#pragma once
// Probes of a browser's DevTools endpoint on a local port: whether the port is taken, the browser's
// version answer, and its list of debugging targets. Every probe has a time limit and goes straight
// to the loopback address, never through a proxy of the environment, so that neither a port that
// accepts and never answers nor a system-wide proxy can hold or answer it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvany::browser {

inline constexpr std::uint16_t kHealthDefaultPort = 26336;
inline constexpr std::uint16_t kPagesDefaultPort = 26333;
// Limit of one probe request (below the 5 s the connector gives a target listing).
inline constexpr std::chrono::milliseconds kProbeLimit{4000};

// One debugging target.
struct ChromePage {
    std::string id;
    std::string title;
    std::string type;
    std::string url;
    std::optional<std::string> web_socket_debugger_url;
};

// "端口{}未被占用", "端口{}被占用且可连接" or "端口{}被占用但无法连接".
std::string check_port_status(std::uint16_t port);

// The version answer's body, or the failure text (the port status carried in each).
Result<std::string> check_cdp_health(std::uint16_t port);

// The target list, in the endpoint's order.
Result<std::vector<ChromePage>> get_chrome_pages(std::uint16_t port);

// Reads the endpoint's JSON list: an array of records with the text members id, title, type, url
// and an optional webSocketDebuggerUrl; other members are ignored. A missing or mistyped member, or
// one of these five given twice in an entry, makes the list unreadable (the reason then).
Result<std::vector<ChromePage>> decode_chrome_pages(std::string_view body);

// Every record with its five members in order, webSocketDebuggerUrl null when absent.
nlohmann::ordered_json chrome_pages_json(const std::vector<ChromePage>& pages);

}  // namespace tolvany::browser
