#pragma once
#include <string>

namespace tolvany::platform {

// "<strerror text> (os error <n>)"
std::string sys_error_text(int errnum);
// sys_error_text(errno)
std::string last_sys_error();

}  // namespace tolvany::platform
