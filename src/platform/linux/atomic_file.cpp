#include "platform/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "platform/paths.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::platform {
namespace {

// Create or truncate, then write: used where no new file can be put beside the target.
Status write_in_place(const std::string& path, std::span<const std::uint8_t> data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sys_error_text(errno));
    Status s = write_all(fd, data);
    if (::close(fd) != 0 && s.ok() && errno != EINTR) return fail(sys_error_text(errno));
    return s;
}

std::string temp_name_suffix() {
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    return fmt::format("{:016x}", counter.fetch_add(0x9E3779B97F4A7C15ull));
}

}  // namespace

Status write_all(int fd, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error_text(errno));
        }
        if (n == 0) return fail(kShortWrite);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok_status();
}

Status write_whole(const std::string& path, std::span<const std::uint8_t> data) {
    namespace fs = std::filesystem;
    if (has_nul(path)) return fail(kNulInName);
    std::string target = path;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Replace the link's target, not the link.
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) return write_in_place(path, data);
        target = real;
        std::free(real);
    }
    bool existed = false;
    if (::stat(target.c_str(), &st) == 0) {
        existed = true;
        if (!S_ISREG(st.st_mode)) return write_in_place(target, data);  // a folder fails, a device is written
        // A rename would replace a file that we may not write; opening it gives the system's refusal.
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) return write_in_place(target, data);
    } else if (errno != ENOENT) {
        return write_in_place(target, data);
    }
    fs::path tp(target);
    if (tp.filename().empty()) return write_in_place(target, data);
    std::string dir = tp.parent_path().string();
    if (dir.empty()) dir = ".";

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = join_path(dir, (".tolvany-write-" + temp_name_suffix()).c_str());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    // A folder that takes no new file (refused, read-only, or one like /proc/self that has no room for
    // one) may still hold a writable file: it is written in place.
    if (fd < 0) return write_in_place(target, data);
    if (existed) {
        ::fchmod(fd, st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
    }
    Status s = write_all(fd, data);
    if (s.ok() && ::fsync(fd) != 0) s = fail(sys_error_text(errno));
    if (::close(fd) != 0 && s.ok() && errno != EINTR) s = fail(sys_error_text(errno));
    if (!s.ok()) {
        // The bytes did not fit (a full disk, say): the old contents stay whole.
        ::unlink(temp.c_str());
        return s;
    }
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        // A file that cannot be replaced (a mount point: "Device or resource busy") is written in place.
        ::unlink(temp.c_str());
        return write_in_place(target, data);
    }
    return s;
}

}  // namespace tolvany::platform
