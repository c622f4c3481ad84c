// File commands: read and write whole files, test existence, list a folder's mp3 files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "command/files/file_commands.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"
#include "core/utf8.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/sys_error.hpp"

namespace tolvany {
namespace files {

using platform::attributes;
using platform::create_dir_all;
using platform::has_nul;
using platform::kNulInName;
using platform::list_entries;
using platform::read_bytes;
using platform::sys_error_text;

// Decoding is all or nothing: one invalid sequence fails the whole read with kNotUtf8, whereas
// execute_external_exe decodes lossily.
Result<std::string> read_file(const std::string& path) {
    auto bytes = read_bytes(path);
    if (!bytes) return fail(bytes.error());
    std::string s(bytes->begin(), bytes->end());
    if (!text::valid_utf8(s)) return fail(text::kNotUtf8);
    return s;
}

namespace {
void make_parent_folders(const std::string& path) {
    // "a/b/" names b, whose parent is a: trailing separators are no part of their own.
    std::string_view p(path);
    while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
    // For "a/b/" the trimmed text is "a/b" and the parent "a"; untrimmed, parent_path would give
    // "a/b" and a folder would take the file's own name. A bare "x.txt" has an empty parent.
    std::string parent = std::filesystem::path(p).parent_path().string();
    (void)create_dir_all(parent);  // a failure shows up when the file is created
}
}  // namespace

Status write_file(const std::string& path, std::string_view content) {
    make_parent_folders(path);
    // The text is viewed as bytes, not copied, and its explicit size keeps embedded NULs.
    return platform::write_whole(path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
}

Status write_file_bytes(const std::string& path, std::span<const std::uint8_t> content) {
    make_parent_folders(path);
    return platform::write_whole(path, content);
}

// The type is not looked at, so a folder answers true as well; a failure to read the attributes
// answers false.
bool file_exists(const std::string& path) {
    struct stat st{};
    return attributes(path, st);
}

Result<std::vector<std::string>> list_audio_files(const std::string& path) {
    return list_entries(path, [](const std::string& full) {
        std::string_view name(full);
        // Without a "/", rfind gives npos and npos + 1 wraps to 0, so nothing is removed.
        name.remove_prefix(name.rfind('/') + 1);
        // The extension follows the last "."; a leading "." alone does not start one.
        std::size_t dot = name.rfind('.');
        // "a.b.mp3" has its last dot at 3 and passes; "A.MP3" does not, as case counts. The name
        // is tested first, so other entries cost no stat call.
        if (dot == std::string_view::npos || dot == 0 || name.substr(dot + 1) != "mp3") return false;
        struct stat st{};
        // stat follows links: a link to a regular file is listed, a dangling link or a folder
        // named "x.mp3" is not.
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
    // Read into locals because C++ leaves the evaluation order of call arguments open; this way
    // path is always read before content.
    auto path = a.text("path");
    auto content = a.text("content");
    return to_reply(files::write_file(path, content));
}

Reply cmd_write_file_bytes(const Call& call) {
    Args a(call.args, "write_file_bytes");
    auto path = a.text("path");
    // Handed to bytes_view as backing for the view, so it has to outlive the write below.
    std::vector<std::uint8_t> storage;
    auto content = a.bytes_view("content", storage);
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
