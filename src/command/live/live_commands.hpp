#pragma once
// Live-room commands: the room page fetch, the preview window and the greeting.
#include "core/call.hpp"

namespace tolvany {

Reply cmd_get_live_html(const Call& call);
Reply cmd_open_window(const Call& call);
Reply cmd_greet_you(const Call& call);

}  // namespace tolvany
