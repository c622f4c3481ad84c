// open_window through the dispatcher, with a window host that records what it is asked to open.
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/host_port.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

using nlohmann::json;

// Stands in for the desktop shell: it answers dialogs with nothing, ignores events and keeps the
// windows it is asked to open, so the tests can inspect them after the call has returned. Labels
// are not released again, so a label stays taken for the life of the host.
class RecordingHost final : public HostPort {
public:
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions&) override { return std::nullopt; }
    void emit_event(const std::string&, const std::string&, const std::optional<std::string>&) override {}
    // Runs the work at once on the calling thread, as there is no main loop here that would pick
    // it up later.
    void post_main(std::function<void()> fn) override { fn(); }
    // An empty result means the window opened, and a text is the reason it did not. The lock
    // covers both the check and the insert, so two calls with the same label cannot both pass.
    std::optional<std::string> open_external_window(const ExternalWindow& w) override {
        std::lock_guard lock(mu);
        if (open_labels.count(w.label)) return "a window labelled " + w.label + " is already open";
        open_labels.insert(w.label);
        opened.push_back(w);
        return std::nullopt;
    }
    std::mutex mu;
    std::set<std::string> open_labels;
    std::vector<ExternalWindow> opened;
};

class OpenWindow : public ::testing::Test {
protected:
    void SetUp() override { set_host(&host_); }
    // The host is a member of the fixture and dies with it, so the global pointer has to be
    // cleared first.
    void TearDown() override { set_host(nullptr); }
    static json args(std::string url, bool resize = false) {
        return {{"appUrl", url},       {"appName", "AI直播间"}, {"platform", "web"}, {"userAgent", "UA/1.0 test"},
                {"resize", resize},    {"width", 900},        {"height", 600},     {"jsContent", ""}};
    }
    RecordingHost host_;
};

TEST_F(OpenWindow, OpensThePreviewWindowWithTheCallersUserAgentAndTheStartupScript) {
    auto r = test::call("open_window", args("https://live.douyin.com/123456").dump());
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(r.payload, "null");
    ASSERT_EQ(host_.opened.size(), 1u);
    const auto& w = host_.opened[0];
    // The label is not among the arguments. It is the same for each address, which is what limits
    // the program to one preview window.
    EXPECT_EQ(w.label, "previewWeb");
    EXPECT_EQ(w.url, "https://live.douyin.com/123456");
    EXPECT_EQ(w.title, "AI直播间");
    EXPECT_EQ(w.user_agent, "UA/1.0 test");
    EXPECT_EQ(w.width, 900);
    EXPECT_EQ(w.height, 600);
    EXPECT_NE(w.startup_script.find("DOMContentLoaded"), std::string::npos);
    EXPECT_NE(w.startup_script.find("'handlepay'"), std::string::npos);
    EXPECT_NE(w.startup_script.find("Received example-event:"), std::string::npos);
}

TEST_F(OpenWindow, ASecondCallWhileOpenFailsWithTheHostsText) {
    ASSERT_TRUE(test::call("open_window", args("https://live.douyin.com/1").dump()).ok);
    auto r = test::call("open_window", args("https://live.douyin.com/2").dump());
    EXPECT_FALSE(r.ok);
    // The host's text reaches the caller word for word.
    EXPECT_EQ(r.payload, "a window labelled previewWeb is already open");
    EXPECT_EQ(host_.opened.size(), 1u);
}

// With resize set, the call writes its log line and reports success without asking the host for a
// window.
TEST_F(OpenWindow, ResizeOnlyLogsAndABadAddressOpensNothing) {
    ::testing::internal::CaptureStdout();
    auto r = test::call("open_window", args("https://live.douyin.com/1", true).dump());
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.payload, "null");
    EXPECT_NE(out.find("Opening docs in external window: https://live.douyin.com/1, web"), std::string::npos) << out;
    // The second address lacks only its scheme and is still refused, so no default scheme is
    // filled in.
    for (const char* bad : {"not a url", "live.douyin.com/1", ""}) {
        auto b = test::call("open_window", args(bad).dump());
        EXPECT_FALSE(b.ok) << bad;
        EXPECT_EQ(b.payload.rfind("invalid url: ", 0), 0u) << b.payload;
    }
    // Placed after the loop, so it covers the resize call and the three bad addresses together.
    EXPECT_TRUE(host_.opened.empty());
    // The address is valid here, so the failure comes from the arguments left out.
    auto missing = test::call("open_window", R"({"appUrl":"https://x.test/"})");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.payload.find("invalid args"), std::string::npos) << missing.payload;
}

}  // namespace
}  // namespace tolvany
