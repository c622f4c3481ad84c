// The browser table, the choice of a browser, its argument vector and the profile folders.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include <nlohmann/json.hpp>

#include "command/browser/browsers.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using browser::BrowserCandidate;
using nlohmann::json;

TEST(BrowserTable, ChoiceByRowThenPath) {
    auto table = browser::browser_table("/base");
    struct Case {
        const char* what;
        std::set<std::string> installed;
        std::optional<std::string> name, path, profile;
        std::uint16_t port = 0;
    } cases[] = {
        {"Chrome by its vendor's path, with Edge installed too",
         {"/opt/google/chrome/chrome", "/usr/bin/microsoft-edge"}, "Chrome", "/opt/google/chrome/chrome", "/base/tk01", 26333},
        {"only Edge", {"/opt/microsoft/msedge/msedge"}, "Edge", "/opt/microsoft/msedge/msedge", "/base/tk02", 26337},
        {"Debian's chromium", {"/usr/bin/chromium"}, "Chromium", "/usr/bin/chromium", "/base/tk03", 26338},
        {"within a row the first path wins",
         {"/usr/bin/google-chrome", "/usr/bin/google-chrome-stable"}, "Chrome", "/usr/bin/google-chrome-stable", "/base/tk01", 26333},
        {"none", {}, std::nullopt, std::nullopt, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        auto got = browser::find_available_browser(table, [&](const std::string& p) { return c.installed.count(p) > 0; });
        ASSERT_EQ(got.has_value(), c.name.has_value()) << c.what;
        if (!got) continue;
        EXPECT_EQ(got->name, *c.name) << c.what;
        EXPECT_EQ(got->paths, std::vector<std::string>{*c.path}) << c.what;
        EXPECT_EQ(got->profile, *c.profile) << c.what;
        EXPECT_EQ(got->port, c.port) << c.what;
    }
}

TEST(BrowserTable, ArgumentVector) {
    BrowserCandidate b{{"/usr/bin/chromium"}, "/data/QuillmereBrowser/tk03", "Chromium", 26338};
    const std::vector<std::string> head = {
        "--remote-debugging-port=26338", "--remote-debugging-address=127.0.0.1",
        "--remote-allow-origins=app://localhost", "--proxy-server=http://127.0.0.1:18080",
        "--user-data-dir=/data/QuillmereBrowser/tk03", "--no-first-run", "--no-default-browser-check",
        "--disable-features=VizDisplayCompositor", "--disable-features=TranslateUI",
        "--disable-ipc-flooding-protection", "--allow-running-insecure-content", "--allow-cross-origin-auth-prompt",
        "--disable-background-timer-throttling", "--disable-backgrounding-occluded-windows",
        "--disable-renderer-backgrounding", "--disable-extensions", "--disable-plugins", "--disable-default-apps"};
    const std::vector<std::string> tail = {
        "--disable-web-security", "--disable-features=VizDisplayCompositor,TranslateUI",
        "--disable-background-networking", "--disable-sync", "--disable-translate", "--disable-logging",
        "--disable-gpu-logging", "--silent", "--log-level=3"};
    struct Case {
        bool root;
        std::optional<std::string> url;
        std::string last;
    } cases[] = {
        {false, std::nullopt, "about:blank"},
        {true, std::nullopt, "about:blank"},
        {false, std::string("https://www.tiktok.test/@a/live"), "https://www.tiktok.test/@a/live"},
        {true, std::string("https://x.test/a b?c=\"d\""), "https://x.test/a b?c=\"d\""},
    };
    for (const auto& c : cases) {
        auto want = head;
        if (c.root) want.push_back("--no-sandbox");
        want.insert(want.end(), tail.begin(), tail.end());
        want.push_back(c.last);
        EXPECT_EQ(browser::launch_arguments(b, 18080, c.url, c.root), want) << c.last << " root=" << c.root;
    }
}

TEST(BrowserTable, ProfilesUnderTheDataFolder) {
    test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
    auto base = (data / "com.quillmere.tolvany" / "QuillmereBrowser").string();
    auto r = test::call("get_browser_user_data_dir");
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(json::parse(r.payload), base);
    EXPECT_EQ(browser::own_profiles(), (std::vector<std::string>{base + "/tk01", base + "/tk02", base + "/tk03"}));
    EXPECT_FALSE(std::filesystem::exists(base)) << "reporting the folder must not create it";
}

TEST(BrowserTable, InstalledBrowsersAndRefusedAddress) {
    test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
    // The set-up installs Debian's chromium.
    auto r = test::call("get_available_browsers");
    ASSERT_TRUE(r.ok) << r.payload;
    auto list = json::parse(r.payload);
    EXPECT_NE(std::find(list.begin(), list.end(), json("Chromium: /usr/bin/chromium")), list.end()) << r.payload;

    // An address that the browser would read as one of its switches is not passed on.
    auto s = test::call("start_chrome_with_proxy", R"({"proxyPort": 1, "url": "--renderer-cmd-prefix=/bin/true"})");
    ASSERT_FALSE(s.ok);
    EXPECT_NE(s.payload.find("失败: the address to open begins with"), std::string::npos) << s.payload;

    auto bad = test::call("start_chrome_with_proxy", R"({"proxyPort": 70000})");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.payload.find("invalid args `proxyPort` for command `start_chrome_with_proxy`"), std::string::npos)
        << bad.payload;
}

TEST(BrowserProcesses, NoneRunningOnOurProfiles) {
    test::TempDir data;
    ::setenv("XDG_DATA_HOME", data.str().c_str(), 1);
    auto list = test::call("get_chrome_processes");
    ASSERT_TRUE(list.ok) << list.payload;
    EXPECT_EQ(list.payload, "[]");
    auto kill = test::call("kill_chrome_processes");
    ASSERT_TRUE(kill.ok) << kill.payload;
    EXPECT_EQ(json::parse(kill.payload), "已终止0个Chrome相关进程");
}

}  // namespace
}  // namespace tolvany
