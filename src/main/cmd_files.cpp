// File commands: read and write whole files, test existence, list a folder's mp3 files.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "main/utf8.hpp"
#include "main/args.hpp"
#include "main/file_commands.hpp"
#include "main/reply.hpp"
#include "platform/sys_error.hpp"

namespace tolvany {
namespace files {
namespace {

using platform::has_nul;
using platform::kNulInName;
using platform::sys_error_text;

// One write may take only part of the data, so p and left advance by what was taken: if 60 of 100
// bytes go out, the next turn offers the other 40. Empty data succeeds without a system call.
Status write_all(int fd, std::span<const std::uint8_t> data) {
    const std::uint8_t* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(sys_error_text(errno));
        }
        // Without this a write that takes nothing would loop forever.
        if (n == 0) return fail(kShortWrite);
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return ok_status();
}

// Create or truncate, then write: used where no new file can be put beside the target.
Status write_in_place(const std::string& path, std::span<const std::uint8_t> data) {
    // The existing file is kept, with its owner, mode and hard links, but its old content is gone
    // once this open succeeds, so a later failure leaves it incomplete.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(sys_error_text(errno));
    Status s = write_all(fd, data);
    // Some file systems report a failed write only at close. An error from write_all is the
    // earlier cause and is returned instead.
    if (::close(fd) != 0 && s.ok() && errno != EINTR) return fail(sys_error_text(errno));
    return s;
}

std::string temp_name_suffix() {
    // The random start makes a clash with another process unlikely, and the atomic step keeps
    // threads apart. The step is odd, so the counter takes all 2^64 values before one repeats.
    static std::atomic<std::uint64_t> counter{std::random_device{}()};
    return fmt::format("{:016x}", counter.fetch_add(0x9E3779B97F4A7C15ull));
}

// "music" and "a.mp3" give "music/a.mp3", and "/" gives "/a.mp3". An empty dir would give a path
// in the root folder, so write_whole passes "." instead.
std::string joined(const std::string& dir, const char* name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

}  // namespace

// Follows links, so a link whose target is missing counts as absent. st is filled only when the
// result is true.
bool attributes(const std::string& path, struct ::stat& st) {
    return !has_nul(path) && ::stat(path.c_str(), &st) == 0;
}

Result<std::vector<std::uint8_t>> read_bytes(const std::string& path) {
    // c_str() is read up to the first NUL, so such a name would open a different, shorter path.
    if (has_nul(path)) return fail(kNulInName);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(sys_error_text(errno));
    std::vector<std::uint8_t> out;
    struct stat st{};
    // The size only saves reallocations. The loop reads to the end of the data, so a file that
    // grows, or one that reports size 0, is still read in full.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            // close may change errno, so the read error is saved first.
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

// Writes a temporary file in the target's folder and renames it over the target, so a reader finds
// either the old content or the complete new one. Where that cannot work it falls back to
// write_in_place, which lacks this guarantee.
Status write_whole(const std::string& path, std::span<const std::uint8_t> data) {
    namespace fs = std::filesystem;
    if (has_nul(path)) return fail(kNulInName);
    std::string target = path;
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        // Replace the link's target, not the link.
        char* real = ::realpath(path.c_str(), nullptr);
        // For a link to a file that does not exist yet realpath fails, while a plain open creates
        // the file the link names.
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
    // A path such as "a/b/" has no last name to rename onto, so the direct open decides the
    // outcome.
    if (tp.filename().empty()) return write_in_place(target, data);
    std::string dir = tp.parent_path().string();
    // The parent of "a.txt" is empty, meaning the current folder.
    if (dir.empty()) dir = ".";

    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temp = joined(dir, (".tolvany-write-" + temp_name_suffix()).c_str());
        // O_EXCL refuses a name that is already taken, so no existing file is overwritten. Only
        // that case is tried again with a new name, up to 16 times in all.
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        // A folder that refuses new files may still hold a writable file.
        if (errno == EACCES || errno == EPERM || errno == EROFS) return write_in_place(target, data);
        return fail(sys_error_text(errno));
    }
    // The rename puts a new file in place of the old one, so mode and owner are copied from st.
    // Otherwise a 0600 file would become 0644 under umask 022. A refused change of owner does not
    // stop the write.
    if (existed) {
        ::fchmod(fd, st.st_mode & 07777);
        if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) (void)!::fchown(fd, st.st_uid, st.st_gid);
    }
    Status s = write_all(fd, data);
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // an incomplete file.
    if (s.ok() && ::fsync(fd) != 0) s = fail(sys_error_text(errno));
    if (::close(fd) != 0 && s.ok() && errno != EINTR) s = fail(sys_error_text(errno));
    if (s.ok() && ::rename(temp.c_str(), target.c_str()) != 0) s = fail(sys_error_text(errno));
    // A failure at any step up to the rename leaves the target as it was, and only the temporary
    // file has to go.
    if (!s.ok()) ::unlink(temp.c_str());
    return s;
}

// Tries the full path first and climbs only on ENOENT. With just "a" present, "a/b/c" fails once,
// the recursive call makes "a/b", and the second mkdir makes "c".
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
    // The root is its own parent, so this ends the recursion.
    if (parent == path) return fail(sys_error_text(e));
    if (Status s = create_dir_all(parent); !s.ok()) return s;
    if (::mkdir(path.c_str(), 0777) == 0 || is_dir(path)) return ok_status();  // another process may win the race
    return fail(sys_error_text(errno));
}

// keep is given the full path, but the result holds bare names, in the order the system returns
// them.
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
        // A name that is not UTF-8 is left out without failing the listing.
        if (!text::valid_utf8(n)) continue;
        if (keep(joined(dir, name))) names.emplace_back(n);
    }
    ::closedir(d);
    return names;
}

Result<std::string> read_file(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return fail(bytes.error());
    std::string s(bytes->begin(), bytes->end());
    if (!text::valid_utf8(s)) return fail(kNotUtf8);
    return s;
}

namespace {
void make_parent_folders(const std::string& path) {
    // "a/b/" names b, whose parent is a: trailing separators are no part of their own.
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // For a bare file name the parent is empty, and create_dir_all accepts that without doing
    // anything.
    std::string parent = std::filesystem::path(p).parent_path().string();
    (void)create_dir_all(parent);  // a failure shows up when the file is created
}
}  // namespace

Status write_file(const std::string& path, std::string_view content) {
    make_parent_folders(path);
    return write_whole(path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

Status write_file_bytes(const std::string& path, std::span<const std::uint8_t> content) {
    make_parent_folders(path);
    return write_whole(path, content);
}

// True for folders as well as files. A path that cannot be examined, for example for lack of
// permission, counts as absent.
bool file_exists(const std::string& path) {
    struct stat st{};
    return attributes(path, st);
}

Result<std::vector<std::string>> list_audio_files(const std::string& path) {
    return list_entries(path, [](const std::string& full) {
        std::string_view name(full);
        name.remove_prefix(name.rfind('/') + 1);
        // The extension follows the last "."; a leading "." alone does not start one.
        std::size_t dot = name.rfind('.');
        // The match is case-sensitive: "a.b.mp3" passes, while "A.MP3", ".mp3" and "mp3" do not.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "mp3") return false;
        struct stat st{};
        // Keeps links to regular files and drops a folder named "x.mp3".
        return ::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    });
}

Result<std::vector<std::uint8_t>> read_audio_file(const std::string& path) { return read_bytes(path); }

}  // namespace files

Reply cmd_read_file(const Call& call) {
    Args a(call.args, "read_file");
    return to_reply(files::read_file(a.text("path")));
}

Reply cmd_write_file(const Call& call) {
    Args a(call.args, "write_file");
    // Arguments are read into locals because C++ does not fix the order in which function
    // arguments are evaluated. This way path is decoded before content.
    auto path = a.text("path");
    auto content = a.text("content");
    return to_reply(files::write_file(path, content));
}

Reply cmd_write_file_bytes(const Call& call) {
    Args a(call.args, "write_file_bytes");
    auto path = a.text("path");
    auto content = a.bytes("content");
    return to_reply(files::write_file_bytes(path, content));
}

Reply cmd_file_exists(const Call& call) {
    Args a(call.args, "file_exists");
    return Reply::value(files::file_exists(a.text("path")) ? "true" : "false");
}

Reply cmd_list_audio_files(const Call& call) {
    Args a(call.args, "list_audio_files");
    return to_reply(files::list_audio_files(a.text("path")));
}

Reply cmd_read_audio_file(const Call& call) {
    Args a(call.args, "read_audio_file");
    return to_reply(files::read_audio_file(a.text("path")));
}

}  // namespace tolvany
