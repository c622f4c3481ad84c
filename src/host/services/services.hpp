#pragma once
// Page services of the window host: calls named "host:<service>" from the page. They use no GTK
// (dialogs go through HostPort), so they run and are tested without a display.
#include <span>
#include <string_view>

#include "core/call.hpp"

namespace tolvany::services {

using ServiceFn = Reply (*)(const Call& call);

struct ServiceEntry {
    std::string_view name;  // without the "host:" prefix, e.g. "fs.read_text_file"
    ServiceFn fn;
};

std::span<const ServiceEntry> service_entries() noexcept;
// nullptr for an unknown service name.
const ServiceEntry* find_service(std::string_view name) noexcept;
// Runs a service call on the blocking pool and delivers its one reply (exceptions become errors).
void run_service(const ServiceEntry& e, Call call);

}  // namespace tolvany::services
