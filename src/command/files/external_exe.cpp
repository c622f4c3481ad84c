/*
 * Resolves names against the resource folder and runs the programs kept there. A run goes through
 * resource_folder, then join_inside, then an existence check, so no process starts until all three
 * have succeeded. How the child ended then decides which of its two output streams is handed back.
 * No state is kept between calls.
 */
#include "command/files/external_exe.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "command/files/file_commands.hpp"
#include "core/utf8.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::external_exe {

Result<std::string> resource_folder() {
    if (auto dir = platform::resource_dir()) {
        if (dir->empty()) return fail(kNoAppDir);
        return *dir;
    }
    // resource_dir() only fails when the program file cannot be read back; name the reason.
    char buf[1];
    // Only success or errno matters here, so one byte is enough: readlink cuts a longer target
    // short without failing.
    if (::readlink("/proc/self/exe", buf, sizeof buf) < 0) return fail(platform::last_sys_error());
    return fail(kNoAppDir);
}

std::optional<std::string> join_inside(const std::string& folder, const std::string& name) {
    if (!name.empty() && name.front() == '/') return std::nullopt;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find('/', start);
        if (end == std::string::npos) end = name.size();
        // Whole components are compared: "a/../b" yields "a", then ".." and is refused, while
        // "a..b" passes.
        if (name.compare(start, end - start, "..") == 0) return std::nullopt;
        start = end + 1;
    }
    if (name.empty()) return folder;
    return folder + "/" + name;
}

Result<std::string> execute_external_exe(const std::string& exe_name, const std::vector<std::string>& args) {
    auto folder = resource_folder();
    if (!folder) return fail(folder.error());
    auto path = join_inside(*folder, exe_name);
    struct stat st{};
    if (!path || !platform::attributes(*path, st)) return fail(fmt::format("Executable not found: {}", exe_name));

    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(*path);
    argv.insert(argv.end(), args.begin(), args.end());
    auto run = platform::run_process(argv);
    if (!run) return fail(run.error());
    // A child ended by a signal counts as failed even if its exit code reads 0.
    if (run->exit_code == 0 && !run->signaled) return text::utf8_lossy(run->out);
    return fail(text::utf8_lossy(run->err));
}

}  // namespace tolvany::external_exe
