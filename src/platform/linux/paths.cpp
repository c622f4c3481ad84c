/*
 * Works out where the program finds its resources and keeps its settings, data, cache and
 * temporary files. Environment variables come first, then defaults under the home folder, /tmp or
 * the folder of the executable. Most functions just build a path; app_home_dir() and
 * private_temp_dir() also create folders.
 */
#include "platform/paths.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/settings.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::platform {
namespace fs = std::filesystem;

namespace {

// A variable that is set but empty counts as unset.
std::string env_or(const char* name, const std::string& fallback) {
    const char* v = std::getenv(name);
    return (v && *v) ? std::string(v) : fallback;
}

std::string home() { return env_or("HOME", "/tmp"); }

}  // namespace

// Adds no second slash: "/tmp/" and "a" give "/tmp/a". An empty dir gives "/a", a path from the
// root.
std::string join_path(const std::string& dir, const std::string& name) {
    if (!dir.empty() && dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

std::optional<std::string> exe_dir() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return p.parent_path().string();
}

std::optional<std::string> resource_dir() {
    if (const char* r = std::getenv("TOLVANY_RESOURCES"); r && *r) return std::string(r);
    auto d = exe_dir();
    if (!d) return std::nullopt;
    return *d + "/resources";
}

std::string config_dir() { return env_or("XDG_CONFIG_HOME", home() + "/.config"); }

std::string app_data_dir(const std::string& app_id) { return env_or("XDG_DATA_HOME", home() + "/.local/share") + "/" + app_id; }

std::string app_cache_dir(const std::string& app_id) { return env_or("XDG_CACHE_HOME", home() + "/.cache") + "/" + app_id; }

// The order is the override, then the executable's folder if this user can write there, then the
// data folder. That last path is returned even if it could not be created.
std::optional<std::string> app_home_dir(const std::string& app_id) {
    if (const char* h = std::getenv("TOLVANY_HOME"); h && *h) return std::string(h);
    auto d = exe_dir();
    if (d && ::access(d->c_str(), W_OK) == 0) return d;
    std::string data = app_data_dir(app_id);
    std::error_code ec;
    fs::create_directories(data, ec);
    return data;
}

std::string documents_dir() {
    if (const char* d = std::getenv("XDG_DOCUMENTS_DIR"); d && *d) return d;
    // user-dirs.dirs: XDG_DOCUMENTS_DIR="$HOME/Documents"
    std::ifstream in(config_dir() + "/user-dirs.dirs");
    std::string line;
    while (std::getline(in, line)) {
        const std::string key = "XDG_DOCUMENTS_DIR=\"";
        // The prefix test comes first, so back() is not called on an empty line.
        if (line.rfind(key, 0) != 0 || line.back() != '"') continue;
        std::string v = line.substr(key.size(), line.size() - key.size() - 1);
        // With a home of /home/u, "$HOME/Docs" becomes "/home/u/Docs": the five characters of
        // "$HOME" are replaced.
        if (v.rfind("$HOME", 0) == 0) v = home() + v.substr(5);
        // A value that is not an absolute path is passed over and the search goes on.
        if (!v.empty() && v[0] == '/') return v;
    }
    return home() + "/Documents";
}

std::string temp_dir() { return env_or("TMPDIR", "/tmp"); }

std::optional<std::string> private_temp_dir(const std::string& name, std::string* error) {
    // A folder that another user made under a shared /tmp is refused, never used.
    std::string dir = temp_dir() + "/" + name;
    // An existing entry is accepted here because the checks below decide whether it may be used.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        if (error) *error = last_sys_error();
        return std::nullopt;
    }
    struct stat st{};
    // lstat does not follow links, so a symbolic link under this name fails the folder test even
    // if it points to a folder.
    if (::lstat(dir.c_str(), &st) != 0) {
        if (error) *error = last_sys_error();
        return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) {
        if (error) *error = sys_error_text(EACCES);
        return std::nullopt;
    }
    // For a folder that already existed with wider rights, such as 0755.
    if ((st.st_mode & 0777) != 0700) ::chmod(dir.c_str(), 0700);
    return dir;
}

}  // namespace tolvany::platform
