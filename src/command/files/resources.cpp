// Resource folder commands: resolve a name, list the folder, run a program of it.
#include <sys/stat.h>

#include <fmt/format.h>

#include "command/files/external_exe.hpp"
#include "command/files/file_commands.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"
#include "platform/fs.hpp"

namespace tolvany {
namespace files {

using platform::attributes;
using platform::list_entries;

// An empty name resolves to the resource folder itself, since join_inside then returns the folder
// unchanged.
Result<std::string> get_resource_path(const std::string& resource_name) {
    auto folder = external_exe::resource_folder();
    if (!folder) return fail(folder.error());
    auto path = external_exe::join_inside(*folder, resource_name);
    struct stat st{};
    // The optional is tested before it is dereferenced; a name that join_inside refuses and one
    // that does not exist give the same error text.
    if (!path || !attributes(*path, st)) return fail(fmt::format("Resource not found: {}", resource_name));
    return std::move(*path);
}

Result<std::vector<std::string>> list_resources() {
    auto folder = external_exe::resource_folder();
    if (!folder) return fail(folder.error());
    struct stat st{};
    // A resource folder that does not exist gives an empty list, not an error.
    if (!attributes(*folder, st)) return std::vector<std::string>{};
    // The filter accepts whatever it is given, so sub-folders are not held back as they are in
    // list_audio_files.
    return list_entries(*folder, [](const std::string&) { return true; });
}

}  // namespace files

Reply cmd_get_resource_path(const Call& call) {
    Args a(call.args, "get_resource_path");
    return to_reply(files::get_resource_path(a.text("resourceName")));
}

Reply cmd_list_resources(const Call&) { return to_reply(files::list_resources()); }

Reply cmd_execute_external_exe(const Call& call) {
    Args a(call.args, "execute_external_exe");
    auto exe = a.text("exeName");
    auto args = a.texts("args");
    // A program that exits with a non-zero code becomes an error here, with its error output as
    // the text.
    return to_reply(external_exe::execute_external_exe(exe, args));
}

}  // namespace tolvany
