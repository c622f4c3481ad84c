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

    PendingFile file;
    // A folder that takes no new file (refused, read-only, or one like /proc/self that has no room for
    // one) may still hold a writable file: it is written in place.
    if (!file.create(target).ok()) return write_in_place(target, data);
    if (existed) {
        ::fchmod(file.fd(), st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(file.fd(), st.st_uid, st.st_gid);
    }
    // The bytes that did not fit (a full disk, say) leave the old contents whole.
    if (Status s = file.append({reinterpret_cast<const char*>(data.data()), data.size()}); !s.ok()) return s;
    if (Status s = file.finish(true); !s.ok()) return s;
    if (!file.replace_target().ok()) {
        // A file that cannot be replaced (a mount point: "Device or resource busy") is written in place.
        file.discard();
        return write_in_place(target, data);
    }
    return ok_status();
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status PendingFile::failed(int e) {
    errno_ = e;
    return fail(sys_error_text(e));
}

Status PendingFile::create(const std::string& target, unsigned mode) {
    if (has_nul(target)) return fail(kNulInName);
    target_ = target;
    std::filesystem::path p(target);
    std::string dir = p.parent_path().string();
    if (dir.empty()) dir = ".";
    for (int attempt = 0; attempt < 16; ++attempt) {
        std::string temp = join_path(dir, "." + p.filename().string() + ".part-" + temp_name_suffix());
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(mode));
        if (fd >= 0) {
            fd_ = fd;
            temp_ = std::move(temp);
            return ok_status();
        }
        if (errno != EEXIST) return failed(errno);
    }
    return failed(EEXIST);
}

Status PendingFile::append(std::string_view data) {
    Status s = write_all(fd_, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    if (!s.ok()) errno_ = errno;
    return s;
}

std::uint64_t PendingFile::size() const {
    struct stat st{};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
}

Status PendingFile::finish(bool sync) {
    if (sync && ::fsync(fd_) != 0) return failed(errno);
    int rc = ::close(fd_);
    fd_ = -1;
    if (rc != 0 && errno != EINTR) return failed(errno);
    return ok_status();
}

Status PendingFile::replace_target() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return failed(errno);
    temp_.clear();
    return ok_status();
}

Status PendingFile::commit(bool sync) {
    if (Status s = finish(sync); !s.ok()) return s;
    return replace_target();
}

}  // namespace tolvany::platform
