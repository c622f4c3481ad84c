/*
 * Turns errno values into messages that also carry the number, so that 2 gives "No such file or
 * directory (os error 2)".
 */
#include "platform/sys_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tolvany::platform {

std::string sys_error_text(int errnum) {
    char buf[256];
    // GNU strerror_r returns the message (possibly not in buf).
    const char* msg = strerror_r(errnum, buf, sizeof buf);
    std::string text = msg ? msg : "Unknown error";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return fmt::format("{} (os error {})", text, errnum);
}

// Call it right after the failure, before another call changes errno.
std::string last_sys_error() { return sys_error_text(errno); }

}  // namespace tolvany::platform
