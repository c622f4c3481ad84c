#pragma once
// Plain probes of TCP ports on the IPv4 loopback address.
#include <chrono>
#include <cstdint>

namespace tolvany::net {

// Binds a TCP listener on 127.0.0.1 at `port` (address reuse on, as every listener of ours) and
// closes it again: whether the port is free.
bool port_is_free(std::uint16_t port);

// Whether a connection to 127.0.0.1 at `port` is accepted within `limit`; closed again at once.
bool loopback_accepts(std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tolvany::net
