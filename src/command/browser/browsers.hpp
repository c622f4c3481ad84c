#pragma once
// The browsers the program starts for the TikTok connector: the table of Chromium-family browsers it
// knows, their profile folders under the program's data folder, the start behind a local proxy, and
// the listing and ending of the browsers that run on one of those profiles. A browser the host
// started himself (on any other profile) is never listed nor ended.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::browser {

// One row of the browser table.
struct BrowserCandidate {
    std::vector<std::string> paths;  // executables, tried in order
    std::string profile;             // the row's profile folder
    std::string name;
    std::uint16_t port = 0;  // remote-debugging port
};

// The base folder of the profiles: "QuillmereBrowser" in the program's data folder. Not created here.
std::string browser_user_data_dir();

// The table, in search order (Chrome, Edge, Chromium), with profiles under `base`.
std::vector<BrowserCandidate> browser_table(const std::string& base);

// The first row with an existing executable (rows in order, paths in order), reduced to that one path.
using PathExists = std::function<bool(const std::string& path)>;
std::optional<BrowserCandidate> find_available_browser(const std::vector<BrowserCandidate>& table,
                                                      const PathExists& exists);
bool path_exists(const std::string& path);

// The browser's argument vector (without the executable). `as_root` adds "--no-sandbox": Chromium
// refuses to start as root with its sandbox on, and with it off for any other user.
std::vector<std::string> launch_arguments(const BrowserCandidate& b, std::uint16_t proxy_port,
                                          const std::optional<std::string>& url, bool as_root);

// The commands' bodies.
Result<std::string> start_chrome_with_proxy(std::uint16_t proxy_port, const std::optional<std::string>& url);
Result<std::vector<std::string>> get_available_browsers();
Result<std::vector<std::string>> get_chrome_processes();
std::string kill_chrome_processes();

// A browser (its main process) running on one of `profiles`: the process whose command line holds
// "--user-data-dir=<profile>" and whose parent's does not (its helpers carry the switch too).
struct BrowserProcess {
    pid_t pid = 0;
    unsigned long long start_time = 0;
    std::string name;
    std::string profile;
};
Result<std::vector<BrowserProcess>> browsers_on_profiles(const std::vector<std::string>& profiles);

// The profile folders of the table.
std::vector<std::string> own_profiles();

}  // namespace tolvany::browser
