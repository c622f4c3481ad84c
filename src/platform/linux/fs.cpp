/*
 * Wraps basic file system calls: querying attributes, reading a whole file, creating nested
 * folders and listing a folder. Paths that hold a NUL byte are rejected first, since the C calls
 * would stop at that byte and act on a shorter path. Apart from the plain bool of attributes(),
 * failures come back as error texts made from errno.
 */
#include "platform/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/utf8.hpp"
#include "platform/paths.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::platform {

bool attributes(const std::string& path, struct ::stat& st) {
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
    if (has_nul(path)) return fail(kNulInName);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error_text(errno));
    std::vector<std::uint8_t> out;
    struct stat st{};
    // The size is just a hint for the allocation. Reading goes on until end of file, so files that
    // report size 0, as in /proc, or that grow meanwhile still work.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // Saved because close() may change errno.
            int e = errno;
            ::close(fd);
            return fail(sys_error_text(e));
        }
        if (n == 0) break;
        out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return out;
}

// Tries the full path first and climbs only on ENOENT. With only "/a" present, "/a/b/c" fails, the
// recursion makes "/a/b", and the second mkdir makes "/a/b/c". An empty path counts as done, which
// ends the climb for relative paths.
Status create_dir_all(const std::string& path) {
    if (path.empty()) return ok_status();
    if (has_nul(path)) return fail(kNulInName);
    auto is_dir = [](const std::string& p) {
        struct stat st{};
        return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    };
    if (::mkdir(path.c_str(), 0777) == 0) return ok_status();
    int e = errno;
    if (e != ENOENT) {
        if (is_dir(path)) return ok_status();
        return fail(sys_error_text(e));
    }
    std::string parent = std::filesystem::path(path).parent_path().string();
    // A root is its own parent; without this check the recursion would not end.
    if (parent == path) return fail(sys_error_text(e));
    if (Status s = create_dir_all(parent); !s.ok()) return s;
    if (::mkdir(path.c_str(), 0777) == 0 || is_dir(path)) return ok_status();  // another process may win the race
    return fail(sys_error_text(errno));
}

Result<std::vector<std::string>> list_entries(const std::string& dir,
                                              const std::function<bool(const std::string& full_path)>& keep) {
    if (has_nul(dir)) return fail(kNulInName);
    DIR* d = ::opendir(dir.c_str());
    if (!d) return fail(sys_error_text(errno));
    std::vector<std::string> names;
    while (dirent* ent = ::readdir(d)) {
        const char* name = ent->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        std::string_view n(name);
        // Names that are not valid UTF-8 are left out without an error and are not passed to keep.
        if (!text::valid_utf8(n)) continue;
        if (keep(join_path(dir, name))) names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

}  // namespace tolvany::platform
