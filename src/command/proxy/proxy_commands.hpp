#pragma once
// Proxy manager commands: proxy test, core clean-up and local port probes.
#include "core/call.hpp"

namespace tolvany {

Reply cmd_test_proxy(const Call& call);
Reply cmd_cleanup_all_xray_processes(const Call& call);
Reply cmd_cleanup_system_xray(const Call& call);  // runs on the main thread
Reply cmd_check_proxy_status(const Call& call);
Reply cmd_check_multiple_proxy_status(const Call& call);

// Stops and removes every core of the process table and waits until they have ended. The window host
// calls it on every close request.
void cleanup_core_processes() noexcept;

}  // namespace tolvany
