/*
 * Carries out the page's file, path and dialog calls. Each function reads its arguments through
 * Args, performs one operation and turns the outcome into a reply; nothing is remembered between
 * calls. Reading, writing and recursive folder creation go to shared helpers, while a single mkdir
 * and unlink are system calls made here. Dialog calls first build a FileDialogOptions, then wait
 * for the host's answer. Malformed filters leave by a thrown DecodeError instead of a returned
 * reply.
 */
#include "host/services/fs_services.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "command/files/external_exe.hpp"
#include "command/files/file_commands.hpp"
#include "core/args.hpp"
#include "core/host_port.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::services {
namespace {

using platform::last_sys_error;

// An absent member and an explicit null both count as false; any other value is left to Args::flag
// to judge.
bool opt_flag(const Args& a, const Call& call, std::string_view key) {
    auto raw = call.args.find(key);
    if (!raw || *raw == "null") return false;
    return a.flag(key);
}

// Expects a list such as [{"name":"Images","extensions":["png","jpg"]}]. The first bad element
// throws, so a partly decoded list is never returned.
std::vector<FileFilter> decode_filters(const nlohmann::json& j) {
    if (!j.is_array()) throw DecodeError(reason::invalid_type(reason::describe(j), "a sequence"));
    std::vector<FileFilter> out;
    for (const auto& f : j) {
        RecordReader r(f, "FileFilter", {"name", "extensions"});
        FileFilter filter;
        filter.name = r.text("name");
        const nlohmann::json* ext = r.field("extensions");
        // The next line dereferences ext, so this relies on missing not returning.
        if (!ext) r.missing("extensions");
        if (!ext->is_array()) throw DecodeError(reason::invalid_type(reason::describe(*ext), "a sequence"));
        for (const auto& e : *ext) {
            if (!e.is_string()) throw DecodeError(reason::invalid_type(reason::describe(e), "a string"));
            filter.extensions.push_back(e.get<std::string>());
        }
        out.push_back(std::move(filter));
    }
    return out;
}

FileDialogOptions dialog_options(const Args& a, const Call& call, bool save) {
    FileDialogOptions o;
    o.save = save;
    o.title = a.opt_text("title").value_or("");
    o.default_path = a.opt_text("defaultPath").value_or("");
    // A save dialog yields one path, so these two members are not even read for it and keep their
    // defaults.
    if (!save) {
        o.multiple = opt_flag(a, call, "multiple");
        o.directory = opt_flag(a, call, "directory");
    }
    o.filters = a.opt_record<std::vector<FileFilter>>("filters", decode_filters).value_or(std::vector<FileFilter>{});
    return o;
}

Reply dir_reply(const std::optional<std::string>& dir) {
    if (!dir) return Reply::error(external_exe::kNoAppDir);
    return Reply::value(json_string(*dir));
}

}  // namespace

Reply fs_read_text_file(const Call& call) {
    Args a(call.args, "fs.read_text_file");
    return to_reply(files::read_file(a.text("path")));
}

Reply fs_read_file(const Call& call) {
    Args a(call.args, "fs.read_file");
    return to_reply(platform::read_bytes(a.text("path")));
}

Reply fs_write_text_file(const Call& call) {
    Args a(call.args, "fs.write_text_file");
    auto path = a.text("path");
    auto contents = a.text("contents");
    // The length is passed along with the pointer, so a NUL inside the text is written like any
    // other byte.
    return to_reply(platform::write_whole(path, {reinterpret_cast<const std::uint8_t*>(contents.data()), contents.size()}));
}

Reply fs_write_file(const Call& call) {
    Args a(call.args, "fs.write_file");
    auto path = a.text("path");
    // The view may point into storage, which therefore has to stay alive until write_whole is
    // done.
    std::vector<std::uint8_t> storage;
    auto contents = a.bytes_view("contents", storage);
    return to_reply(platform::write_whole(path, contents));
}

Reply fs_mkdir(const Call& call) {
    Args a(call.args, "fs.mkdir");
    auto path = a.text("path");
    if (opt_flag(a, call, "recursive")) return to_reply(platform::create_dir_all(path));
    // mkdir takes a C string and would stop at the first NUL, creating a folder with a shortened
    // name.
    if (platform::has_nul(path)) return Reply::error(platform::kNulInName);
    // Only the last path component is created: a missing parent or an existing folder is an error
    // here. The process umask narrows the mode 0777.
    if (::mkdir(path.c_str(), 0777) != 0) return Reply::error(last_sys_error());
    return Reply::null();
}

Reply fs_remove(const Call& call) {
    Args a(call.args, "fs.remove");
    auto path = a.text("path");
    // As in fs_mkdir, a name cut at a NUL could denote another file, so this test must come before
    // unlink.
    if (platform::has_nul(path)) return Reply::error(platform::kNulInName);
    // For a symbolic link this removes the link and not its target.
    if (::unlink(path.c_str()) != 0) return Reply::error(last_sys_error());
    return Reply::null();
}

Reply fs_exists(const Call& call) {
    Args a(call.args, "fs.exists");
    // A missing file is a normal answer, false, and not an error.
    return Reply::value(files::file_exists(a.text("path")) ? "true" : "false");
}

Reply path_resource_dir(const Call&) { return dir_reply(platform::app_home_dir(app_identifier())); }
Reply path_app_cache_dir(const Call&) { return dir_reply(platform::app_cache_dir(app_identifier())); }
Reply path_app_data_dir(const Call&) { return dir_reply(platform::app_data_dir(app_identifier())); }

// Joins with one slash at each seam. For ["/a/", "/b", "", "c"] the doubled slash is reduced to
// give "/a/b", the empty part is skipped, and a slash is added before "c", giving "/a/b/c". A
// later part with a leading slash does not restart the path, and ".." is kept as written. With no
// usable parts the result is an empty string.
Reply path_join(const Call& call) {
    Args a(call.args, "path.join");
    std::string out;
    for (const auto& part : a.texts("parts")) {
        // Besides avoiding stray slashes, this guards the front() calls below, which need a
        // non-empty part.
        if (part.empty()) continue;
        if (!out.empty() && out.back() != '/' && part.front() != '/') out += '/';
        if (!out.empty() && out.back() == '/' && part.front() == '/') out.pop_back();
        out += part;
    }
    return Reply::value(json_string(out));
}

Reply path_sep(const Call&) { return Reply::value(json_string("/")); }

Reply dialog_open(const Call& call) {
    Args a(call.args, "dialog.open");
    auto options = dialog_options(a, call, false);
    auto chosen = host().pick_files(options);
    if (!chosen || chosen->empty()) return Reply::null();
    // The reply's shape follows the option, not the number of files chosen: with multiple set, one
    // chosen file still comes back as a list of one.
    if (!options.multiple) return Reply::value(json_string(chosen->front()));
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& p : *chosen) list.push_back(p);
    return Reply::value(json_text(list));
}

Reply dialog_save(const Call& call) {
    Args a(call.args, "dialog.save");
    auto options = dialog_options(a, call, true);
    auto chosen = host().pick_files(options);
    if (!chosen || chosen->empty()) return Reply::null();
    return Reply::value(json_string(chosen->front()));
}

}  // namespace tolvany::services
