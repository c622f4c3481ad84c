// The access list and the page scheme's file resolution.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/settings.hpp"
#include "host/services/access.hpp"
#include "host/services/shell_service.hpp"

namespace tolvany {
namespace {

// The grant depends on the page's address and on the window showing it. The settings have to be
// loaded first, as the two outside hosts come from there.
TEST(AccessTest, GrantsByOriginAndWindow) {
    load_settings_for_test(R"({"access":{"service_host":"svc.example.test","douyin_live_host":"live.example.test"}})");
    using access::Grant;
    struct {
        const char* uri;
        const char* label;
        // Hosts are compared as a whole and without regard to case: `SVC.example.test` matches,
        // but a longer name that merely begins or ends with the configured host gets nothing.
        // Plain http is not enough for the service host. The live host has its grant in
        // `previewWeb` and gets none in `main`.
        Grant grant;
    } cases[] = {
        {"app://localhost/", "main", Grant::full},
        {"app://localhost/splashscreen", "splashscreen", Grant::full},
        {"https://svc.example.test/page", "main", Grant::service},
        {"https://SVC.example.test/page", "previewWeb", Grant::service},
        {"https://svc.example.test/page", "splashscreen", Grant::none},
        {"http://svc.example.test/page", "main", Grant::none},
        {"https://evil.svc.example.test/", "main", Grant::none},
        {"https://svc.example.test.evil.test/", "main", Grant::none},
        {"https://live.example.test/123", "previewWeb", Grant::events_only},
        {"https://live.example.test/123", "main", Grant::none},
        {"https://other.test/", "previewWeb", Grant::none},
        {"file:///etc/passwd", "main", Grant::none},
        {"", "main", Grant::none},
    };
    for (const auto& c : cases) EXPECT_EQ(access::grant_for(c.uri, c.label), c.grant) << c.uri << " " << c.label;

    // The grant is then weighed against the command. `events_only` lets a page listen but neither
    // emit nor read files, and `none` doesn't even let it listen.
    EXPECT_TRUE(access::allows(Grant::events_only, "host:event.listen"));
    EXPECT_FALSE(access::allows(Grant::events_only, "host:event.emit"));
    EXPECT_FALSE(access::allows(Grant::events_only, "read_file"));
    EXPECT_TRUE(access::allows(Grant::service, "read_file"));
    EXPECT_FALSE(access::allows(Grant::none, "host:event.listen"));
    struct {
        const char* uri;
        // What the message shows of the address: scheme, host and port if there is a host,
        // otherwise just the scheme. This keeps the whole text of a `data:` page out of the
        // message.
        const char* origin;
    } refused[] = {
        {"https://other.test/x?y", "https://other.test"},
        {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080"},
        {"data:text/html,<p>a very long page text</p>", "data:"},
        {"about:blank", "about:"},
    };
    for (const auto& r : refused)
        EXPECT_EQ(access::refusal(r.uri, "read_file"), fmt::format("read_file is not allowed on this page ({})", r.origin))
            << r.uri;
}

// Capture is granted by address alone, without a window label. The service host gets none,
// although it may call commands in `main`.
TEST(AccessTest, AudioCaptureForTheProgramPagesOnly) {
    load_settings_for_test(R"({"access":{"service_host":"svc.example.test","douyin_live_host":"live.example.test"}})");
    struct {
        const char* uri;
        // What the page asks for. A request for both sound and picture is refused as a whole, not
        // cut down to sound.
        bool audio, video;
        bool granted;
    } cases[] = {
        {"app://localhost/projects", true, false, true},
        {"app://localhost/projects", true, true, false},
        {"app://localhost/projects", false, true, false},
        {"https://svc.example.test/page", true, false, false},
        {"https://live.example.test/1", true, false, false},
        {"http://localhost:8000/", true, false, false},
        {"", true, false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(access::grants_capture(c.uri, c.audio, c.video), c.granted) << c.uri << " " << c.audio << c.video;
}

// An unset host must not match anything: with both settings empty, an https page in `main` ends up
// with no grant.
TEST(AccessTest, EmptyHostSettingsGrantNothing) {
    load_settings_for_test(R"({"access":{"service_host":"","douyin_live_host":""}})");
    EXPECT_EQ(access::grant_for("https://x.test/", "main"), access::Grant::none);
}

// The exact name wins, so `/about` gives `about` and not `about.html`. Next come the name with
// `.html` and the `index.html` of a folder by that name. What is still not found gets the root
// `index.html`, even a missing script under `assets`.
TEST(PageFilesTest, ResolvesWithTheFallbacksInOrder) {
    // One shared byte serves as content for all entries, because the checks look at the path of
    // the chosen file and not at its data.
    static const unsigned char d[] = "x";
    const pagefiles::File files[] = {
        {"index.html", d, 1}, {"splashscreen.html", d, 1}, {"docs/index.html", d, 1}, {"assets/app.js", d, 1},
        {"about", d, 1},      {"about.html", d, 1},
    };
    struct {
        const char* path;
        const char* file;
    } cases[] = {
        {"/", "index.html"},          {"/splashscreen", "splashscreen.html"}, {"/proxyList", "index.html"},
        {"/docs", "docs/index.html"}, {"/assets/app.js", "assets/app.js"},    {"/assets/missing.js", "index.html"},
        {"/about", "about"},          {"/projects?x=1", "index.html"},
    };
    for (const auto& c : cases) {
        const auto* f = pagefiles::resolve(files, c.path);
        ASSERT_NE(f, nullptr) << c.path;
        EXPECT_EQ(f->path, c.file) << c.path;
    }
    // The list is narrowed to `splashscreen.html`. Without a root `index.html` there is nothing to
    // fall back on and the result is null.
    EXPECT_EQ(pagefiles::resolve(std::span<const pagefiles::File>(files + 1, 1), "/nothing"), nullptr);
    EXPECT_EQ(pagefiles::mime_type("assets/app.js"), "text/javascript");
    EXPECT_EQ(pagefiles::mime_type("index.html"), "text/html");
    EXPECT_EQ(pagefiles::mime_type("a.woff2"), "font/woff2");
    // A name without an extension gets the general binary type.
    EXPECT_EQ(pagefiles::mime_type("blob"), "application/octet-stream");
}

TEST(ShellOpenTest, OnlyLinksOfTheAcceptedFormOpen) {
    for (const char* ok : {"https://example.test/x", "http://a.b", "mailto:someone@example.test", "tel:12345"})
        EXPECT_TRUE(services::link_may_open(ok)) << ok;
    for (const char* bad : {"file:///etc/passwd", "https://", "javascript:alert(1)", "/usr/bin/xterm", "ftp://x.test/a",
                            "https:///x", " https://example.test", "tel:", "mailto:"})
        EXPECT_FALSE(services::link_may_open(bad)) << bad;
}

}  // namespace
}  // namespace tolvany
