#pragma once
// Writing a file's contents whole.
#include <cstdint>
#include <span>
#include <string>

#include "core/result.hpp"

namespace tolvany::platform {

inline constexpr const char* kShortWrite = "failed to write whole buffer";

// Writes all of `data` to `fd`, retrying on EINTR; the system error text, or kShortWrite when the
// file takes no more bytes.
Status write_all(int fd, std::span<const std::uint8_t> data);

// Replaces the file's contents with `data`. The bytes go to a new file in the same folder that is
// then renamed over the old one, so a failed or interrupted write leaves the old contents whole.
// Whenever that new file cannot be made, or the rename cannot be done (a folder that takes no new
// file, a bind-mounted file), or the path is no regular file, the file is written in place instead;
// a failure while writing the new file is reported, the old contents untouched.
// A link is followed: its target's contents are replaced, the link stays.
Status write_whole(const std::string& path, std::span<const std::uint8_t> data);

}  // namespace tolvany::platform
