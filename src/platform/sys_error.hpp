#pragma once
#include <string>
#include <string_view>

namespace tolvany::platform {

// "<strerror text> (os error <n>)"
std::string sys_error_text(int errnum);
// sys_error_text(errno)
std::string last_sys_error();

// A NUL byte would cut a name short at the system call, so that it named another file: such names
// and program arguments are refused with these texts instead.
inline constexpr const char* kNulInName = "file name contained an unexpected NUL byte";
inline constexpr const char* kNulInArgument = "nul byte found in provided data";
inline bool has_nul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

}  // namespace tolvany::platform
