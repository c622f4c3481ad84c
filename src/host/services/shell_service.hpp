#pragma once
#include <string>

#include "core/call.hpp"

namespace tolvany::services {

// Whether a page may have the system open `link`.
bool link_may_open(const std::string& link);
// host:shell.open {path}
Reply shell_open(const Call& call);

}  // namespace tolvany::services
