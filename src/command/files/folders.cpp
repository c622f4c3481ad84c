// Folder commands: pick, create, open in the file browser, delete, list sub-folders.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "command/files/dialog.hpp"
#include "command/files/file_commands.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/sys_error.hpp"

namespace tolvany {
namespace files {

using platform::attributes;
using platform::create_dir_all;
using platform::list_entries;
using platform::sys_error_text;

Status ensure_directory_exists(const std::string& path) {
    struct stat st{};
    if (attributes(path, st)) return ok_status();  // a file of that name counts as well
    Status s = create_dir_all(path);
    if (!s.ok()) return fail(fmt::format("Failed to create directory: {}", s.error()));
    return s;
}

Status open_directory(const std::string& path) {
    Status s = platform::open_with_default_handler(path);
    if (!s.ok()) return fail(fmt::format("Failed to open directory: {}", s.error()));
    return s;
}

Status delete_directory(const std::string& path) {
    struct stat st{};
    if (!attributes(path, st)) return ok_status();  // nothing to delete
    // A recursive removal would take a plain file too; a file is refused instead.
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("Failed to delete directory: {}", sys_error_text(ENOTDIR)));
    // Without its trailing "/": "link/" would name the link's target, whose contents would go while the
    // link itself stays.
    std::string_view entry = path;
    while (entry.size() > 1 && entry.back() == '/') entry.remove_suffix(1);
    std::error_code ec;
    std::filesystem::remove_all(entry, ec);  // a link to a folder: the link goes, the folder stays
    if (ec) return fail(fmt::format("Failed to delete directory: {}", sys_error_text(ec.value())));
    return ok_status();
}

Result<std::vector<std::string>> list_directories(const std::string& path) {
    struct stat st{};
    if (!attributes(path, st)) return std::vector<std::string>{};
    auto r = list_entries(path, [](const std::string& full) {
        struct stat est{};
        return ::stat(full.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
    });
    if (!r) return fail(fmt::format("Failed to read directory: {}", r.error()));
    return r;
}

}  // namespace files

Reply cmd_select_directory(const Call&) { return to_reply(dialog::select_directory()); }

Reply cmd_ensure_directory_exists(const Call& call) {
    Args a(call.args, "ensure_directory_exists");
    return to_reply(files::ensure_directory_exists(a.text("path")));
}

Reply cmd_open_directory(const Call& call) {
    Args a(call.args, "open_directory");
    return to_reply(files::open_directory(a.text("path")));
}

Reply cmd_delete_directory(const Call& call) {
    Args a(call.args, "delete_directory");
    return to_reply(files::delete_directory(a.text("path")));
}

Reply cmd_list_directories(const Call& call) {
    Args a(call.args, "list_directories");
    return to_reply(files::list_directories(a.text("path")));
}

}  // namespace tolvany
