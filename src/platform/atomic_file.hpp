#pragma once
// Writing a file's contents whole: the temporary-file-and-rename writer of the program.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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

// A file written under a temporary name in its target's folder and renamed over the target by
// commit(), so that readers see the old contents or the new ones, never a part. On any other way
// out (destruction without commit, a failed commit) the temporary file is removed.
class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    // Creates the temporary file ".<name>.part-<random>" beside `target` with `mode` (before the
    // umask). The folder must exist.
    Status create(const std::string& target, unsigned mode = 0666);
    Status append(std::string_view data);
    // Bytes written so far.
    std::uint64_t size() const;
    // Closes the file (flushed to the disk first when `sync`) and renames it over the target:
    // finish() and replace_target() one after the other.
    Status commit(bool sync = false);
    Status finish(bool sync = false);
    Status replace_target();
    // Removes the temporary file now.
    void discard();

    // The open temporary file, for attributes set before commit(); -1 when none.
    int fd() const { return fd_; }
    // errno of the last failure, 0 when none.
    int error_number() const { return errno_; }

private:
    Status failed(int e);

    int fd_ = -1;
    int errno_ = 0;
    std::string temp_;
    std::string target_;
};

}  // namespace tolvany::platform
