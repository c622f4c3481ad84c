#include "command/browser/browsers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/procfs.hpp"

namespace tolvany::browser {
namespace {

constexpr auto kKillWait = std::chrono::seconds(10);

void log_line(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

std::string joined(const std::vector<std::string>& args) {
    std::string out;
    for (const auto& a : args) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// The profile folder a command line names with "--user-data-dir=", when it is one of `profiles`.
std::optional<std::string> own_profile_of(const std::vector<std::string>& argv, const std::set<std::string>& profiles,
                                          bool& helper) {
    static const std::string kSwitch = "--user-data-dir=";
    std::optional<std::string> found;
    helper = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const auto& a = argv[i];
        if (a.rfind("--type=", 0) == 0) helper = true;
        if (a.rfind(kSwitch, 0) == 0) {
            auto dir = a.substr(kSwitch.size());
            if (profiles.count(dir)) found = dir;
        }
    }
    return found;
}

}  // namespace

std::string browser_user_data_dir() {
    return platform::join_path(platform::app_data_dir(app_identifier()), "QuillmereBrowser");
}

std::vector<BrowserCandidate> browser_table(const std::string& base) {
    using platform::join_path;
    return {
        {{"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/opt/google/chrome/chrome"},
         join_path(base, "tk01"),
         "Chrome",
         26333},
        {{"/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge", "/opt/microsoft/msedge/msedge"},
         join_path(base, "tk02"),
         "Edge",
         26337},
        {{"/usr/bin/chromium", "/usr/bin/chromium-browser", "/usr/lib/chromium/chromium"},
         join_path(base, "tk03"),
         "Chromium",
         26338},
    };
}

std::vector<std::string> own_profiles() {
    std::vector<std::string> out;
    for (const auto& row : browser_table(browser_user_data_dir())) out.push_back(row.profile);
    return out;
}

bool path_exists(const std::string& path) {
    struct ::stat st{};
    return platform::attributes(path, st);
}

std::optional<BrowserCandidate> find_available_browser(const std::vector<BrowserCandidate>& table,
                                                      const PathExists& exists) {
    for (const auto& row : table) {
        for (const auto& path : row.paths) {
            if (!exists(path)) continue;
            log_line(fmt::format("✅ 找到可用浏览器: {} 路径: {}", row.name, path));
            BrowserCandidate chosen = row;
            chosen.paths = {path};
            return chosen;
        }
    }
    return std::nullopt;
}

std::vector<std::string> launch_arguments(const BrowserCandidate& b, std::uint16_t proxy_port,
                                          const std::optional<std::string>& url, bool as_root) {
    std::vector<std::string> args = {
        fmt::format("--remote-debugging-port={}", b.port),
        "--remote-debugging-address=127.0.0.1",
        // Only the program's own page may open a DevTools socket: a page shown inside this browser
        // sends its own origin and is refused, so it cannot take the browser over.
        "--remote-allow-origins=app://localhost",
        fmt::format("--proxy-server=http://127.0.0.1:{}", proxy_port),
        "--user-data-dir=" + b.profile,
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-features=VizDisplayCompositor",
        "--disable-features=TranslateUI",
        "--disable-ipc-flooding-protection",
        "--allow-running-insecure-content",
        "--allow-cross-origin-auth-prompt",
        "--disable-background-timer-throttling",
        "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding",
        "--disable-extensions",
        "--disable-plugins",
        "--disable-default-apps",
    };
    if (as_root) args.push_back("--no-sandbox");
    // Pages of this profile may read other sites' answers (and local ports, the DevTools list at
    // /json among them); the DevTools socket itself stays closed to them by the origin rule above.
    // The profile is the connector's alone and holds no session but the live site's.
    args.push_back("--disable-web-security");
    for (const char* s : {"--disable-features=VizDisplayCompositor,TranslateUI", "--disable-background-networking",
                          "--disable-sync", "--disable-translate", "--disable-logging", "--disable-gpu-logging",
                          "--silent", "--log-level=3"})
        args.emplace_back(s);
    args.push_back(url.value_or("about:blank"));
    return args;
}

Result<std::string> start_chrome_with_proxy(std::uint16_t proxy_port, const std::optional<std::string>& url) {
    auto b = find_available_browser(browser_table(browser_user_data_dir()), path_exists);
    if (!b) return fail("未找到可用的Chrome内核浏览器，请确保已安装Chrome、Edge或Chromium");
    // An address is never a switch: one that begins with "-" would be read as one by the browser
    // (and by Debian's launcher script, which passes a "--" on as nothing).
    if (url && !url->empty() && url->front() == '-')
        return fail(fmt::format("启动{}失败: {}", b->name, "the address to open begins with \"-\""));
    // The profile holds the site's cookies: readable by the user alone, as the browser makes its own.
    auto made = platform::create_dir_all(b->profile);
    if (!made) {
        log_line(fmt::format("⚠️ 创建用户数据目录失败: {}，将使用默认目录", made.error()));
    } else {
        ::chmod(browser_user_data_dir().c_str(), 0700);
        ::chmod(b->profile.c_str(), 0700);
    }
    const auto& exe = b->paths.front();
    auto args = launch_arguments(*b, proxy_port, url, ::geteuid() == 0);
    log_line(fmt::format("启动{}命令: {} {}", b->name, exe, joined(args)));
    std::vector<std::string> argv{exe};
    argv.insert(argv.end(), args.begin(), args.end());
    auto pid = platform::start_detached(argv);
    if (!pid) return fail(fmt::format("启动{}失败: {}", b->name, pid.error()));
    const std::string& opened = args.back();
    log_line(fmt::format("✅ {}进程已启动，PID: {}，调试端口: {}，打开页面: {}", b->name, *pid, b->port, opened));
    return fmt::format("{}启动成功，PID: {}，调试端口: {}，打开页面: {}", b->name, *pid, b->port, opened);
}

Result<std::vector<std::string>> get_available_browsers() {
    std::vector<std::string> out;
    for (const auto& row : browser_table(browser_user_data_dir())) {
        auto it = std::find_if(row.paths.begin(), row.paths.end(), path_exists);
        if (it != row.paths.end()) out.push_back(fmt::format("{}: {}", row.name, *it));
    }
    if (out.empty()) return fail("未找到任何可用的Chrome内核浏览器");
    return out;
}

Result<std::vector<BrowserProcess>> browsers_on_profiles(const std::vector<std::string>& profiles) {
    auto all = platform::list_processes();
    if (!all) return fail(all.error());
    std::set<std::string> wanted(profiles.begin(), profiles.end());
    std::vector<BrowserProcess> out;
    for (const auto& p : *all) {
        auto argv = platform::read_cmdline(p.pid);
        if (!argv) continue;  // gone meanwhile, or not ours to see
        bool helper = false;
        auto profile = own_profile_of(*argv, wanted, helper);
        if (!profile || helper) continue;
        out.push_back({p.pid, p.start_time, p.name, *profile});
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return out;
}

Result<std::vector<std::string>> get_chrome_processes() {
    auto found = browsers_on_profiles(own_profiles());
    if (!found) return fail(fmt::format("获取Chrome进程信息失败: {}", found.error()));
    std::vector<std::string> lines;
    for (const auto& b : *found) lines.push_back(fmt::format("\"{}\",\"{}\",\"{}\"", b.name, b.pid, b.profile));
    return lines;
}

std::string kill_chrome_processes() {
    auto found = browsers_on_profiles(own_profiles());
    if (!found) {
        log_line(fmt::format("终止进程{}失败: {}", "chromium", found.error()));
        return "已终止0个Chrome相关进程";
    }
    std::size_t count = 0;
    for (const auto& b : *found) {
        auto label = fmt::format("{} (PID {})", b.name, b.pid);
        // Ends the browser with every helper below it and waits until all of them have ended, so
        // that the profile is free for the next start.
        if (platform::kill_process_tree(b.pid, kKillWait) == 0) {
            log_line(fmt::format("进程{}可能不存在或已终止", label));
            continue;
        }
        bool alive = false;
        if (auto now = platform::list_processes())
            for (const auto& p : *now) alive = alive || (p.pid == b.pid && p.start_time == b.start_time);
        if (alive) {
            log_line(fmt::format("终止进程{}失败: {}", label, "still running after 10 s"));
            continue;
        }
        log_line(fmt::format("成功终止进程: {}", label));
        ++count;
    }
    return fmt::format("已终止{}个Chrome相关进程", count);
}

}  // namespace tolvany::browser
