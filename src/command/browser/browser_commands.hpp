#pragma once
// Browser control commands (module chrome): the browser started behind a local proxy, the browsers
// found on this machine, the ones running on the program's profiles, and the DevTools probes.
#include "core/call.hpp"

namespace tolvany {

Reply cmd_start_chrome_with_proxy(const Call& call);
Reply cmd_get_available_browsers(const Call& call);
Reply cmd_get_browser_user_data_dir(const Call& call);
Reply cmd_get_chrome_processes(const Call& call);
Reply cmd_kill_chrome_processes(const Call& call);
Reply cmd_check_port_status(const Call& call);
Reply cmd_check_cdp_health(const Call& call);
Reply cmd_get_chrome_pages(const Call& call);

}  // namespace tolvany
