// Segmented-stream download: playlist rules, and whole downloads from a local playlist server.
#include <gmock/gmock.h>

#include "../files/files_testing.hpp"
#include "command/m3u8/fetch.hpp"
#include "command/m3u8/playlist.hpp"
#include "core/settings.hpp"
#include "net/http_client.hpp"
#include "playlist_peer.hpp"

namespace tolvany::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests the playlist parser directly, then runs whole downloads through the command against a
// playlist server on loopback. A download is judged by its reply, by the progress lines it prints
// and by the files left in a temporary folder. The command fetches the playlist, resolves its
// lines to addresses, fetches the segments in order and stores them joined in one file. The
// download tests share one server but have a folder each, and the settings are global, so they are
// restored after each test.
TEST(M3u8Playlist, SegmentAddresses) {
    // The upper-case host and the query are there to show what resolving does: the host is
    // lowered, and "list.m3u8?sig=1" is dropped before a relative line is added. From /a/b/ the
    // line ../c/seg3.ts therefore gives /a/c/seg3.ts.
    const std::string base = "http://Media.example:8080/a/b/list.m3u8?sig=1";
    struct Case {
        std::string text;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"#EXTM3U\nseg1.ts\n/x/seg2.ts\n../c/seg3.ts\n",
         {"http://media.example:8080/a/b/seg1.ts", "http://media.example:8080/x/seg2.ts",
          "http://media.example:8080/a/c/seg3.ts"}},
        {"#EXTM3U\r\nseg1.ts\r\n/x/seg2.ts\r\n../c/seg3.ts",
         {"http://media.example:8080/a/b/seg1.ts", "http://media.example:8080/x/seg2.ts",
          "http://media.example:8080/a/c/seg3.ts"}},
        {"#EXTINF:2.0,\n \t seg1.ts \t\n\n   \n#EXT-X-ENDLIST", {"http://media.example:8080/a/b/seg1.ts"}},
        // Taken as they stand: exactly the lower-case prefixes.
        {"https://cdn.example/A/../b.ts\nhttp://x/ y", {"https://cdn.example/A/../b.ts", "http://x/ y"}},
        // An upper-case scheme is resolved instead, into normal form.
        {"HTTP://CDN.example/Y.ts", {"http://cdn.example/Y.ts"}},
        {"seg.ts?x=1#frag", {"http://media.example:8080/a/b/seg.ts?x=1#frag"}},
        {"//other.example/s.ts", {"http://other.example/s.ts"}},
        // Unicode white space around a line (ideographic space, no-break space, NEL) is trimmed too.
        {"\u3000seg1.ts\u00a0\n\u2003https://cdn.example/z.ts\u0085\n\u3000\n",
         {"http://media.example:8080/a/b/seg1.ts", "https://cdn.example/z.ts"}},
        {"#EXTM3U\n#EXT-X-VERSION:3\n", {}},
        {"", {}},
    };
    for (const auto& c : cases) {
        auto got = m3u8::parse_m3u8_segment_urls(c.text, base);
        ASSERT_TRUE(got.ok()) << c.text << ": " << got.error();
        EXPECT_EQ(*got, c.want) << c.text;
    }
    struct Bad {
        std::string text;
        std::string prefix;
    };
    const Bad bad[] = {
        {"#EXTM3U\n\nseg1.ts\nfile:///etc/passwd\n", "解析URL失败 (行 4): "},
        {"ftp://127.0.0.1/seg.ts", "解析URL失败 (行 1): "},
        {"#EXTM3U\r\nseg 1.ts", "解析URL失败 (行 2): "},
        {"a\nb\ndata:text/plain,hi", "解析URL失败 (行 3): "},
    };
    for (const auto& b : bad) {
        auto got = m3u8::parse_m3u8_segment_urls(b.text, base);
        ASSERT_FALSE(got.ok()) << b.text;
        EXPECT_THAT(got.error(), StartsWith(b.prefix)) << b.text;
    }
    auto nobase = m3u8::parse_m3u8_segment_urls("seg.ts", "not a url");
    ASSERT_FALSE(nobase.ok());
    EXPECT_THAT(nobase.error(), StartsWith("解析基础URL失败: "));
}

TEST(M3u8Playlist, PreviewAndReasons) {
    // The limit counts bytes. After 199 x's the two-byte character would cover bytes 200 and 201,
    // so it is left out whole. After 198 it ends exactly at byte 200 and stays.
    std::string text = std::string(199, 'x') + "\xc3\xa9" + "tail";
    EXPECT_EQ(m3u8::utf8_preview(text, 200), std::string(199, 'x'));
    EXPECT_EQ(m3u8::utf8_preview(std::string(198, 'x') + "\xc3\xa9" + "t", 200), std::string(198, 'x') + "\xc3\xa9");
    EXPECT_EQ(m3u8::utf8_preview("short", 200), "short");
    EXPECT_EQ(m3u8::status_text(404), "404 Not Found");
    EXPECT_EQ(m3u8::status_text(503), "503 Service Unavailable");
    EXPECT_EQ(m3u8::status_text(500), "500 Internal Server Error");
}

class M3u8Download : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps gtest from running the test body, so a server that did not
    // start gives this one message instead of a row of failed downloads.
    void SetUp() override { ASSERT_TRUE(peer.up()) << "playlist server did not start"; }
    // ServerThatNeverAnswers loads short timeouts into the global settings; left in place, they
    // would also apply to the tests after it.
    void TearDown() override { load_settings_for_test("{}"); }

    struct Outcome {
        Reply reply;
        std::string printed;
    };
    Outcome download(const std::string& playlist_path, const std::filesystem::path& out) {
        std::string args = "{\"m3u8Url\":" + q(peer.url(playlist_path)) + ",\"outputPath\":" + q(out.string()) + "}";
        ::testing::internal::CaptureStdout();
        // The call has to run between the two capture functions. gtest allows one stdout capture
        // at a time, so it is ended before returning, for a failed download as well.
        Outcome o{call("download_m3u8_to_mp3", args), ""};
        o.printed = ::testing::internal::GetCapturedStdout();
        return o;
    }

    static PlaylistPeer& shared_peer() {
        // Started on first use and kept until the process ends. gtest builds a new fixture object
        // for each test, so a plain member would start a server each time.
        static PlaylistPeer p;
        return p;
    }
    PlaylistPeer& peer = shared_peer();
    TempDir dir;
};

TEST_F(M3u8Download, SegmentsInOrderWithTheirLines) {
    auto out = dir / "new" / "nested" / "line.mp3";
    auto o = download("/a/b/list.m3u8", out);
    ASSERT_EQ(o.reply.payload, q(out.string()));
    const std::vector<std::string> segs{"/a/b/seg1.ts", "/x/seg2.ts", "/a/b/seg3.ts", "/a/c/seg4.ts"};
    std::string want;
    for (const auto& s : segs) want += PlaylistPeer::segment(s);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print thousands of bytes of segment data
    // on a mismatch.
    EXPECT_TRUE(slurp(out) == want);
    // The listing also shows that no temporary file stays beside the result.
    EXPECT_EQ(names_in(out.parent_path()), std::vector<std::string>{"line.mp3"});

    // This must match the served playlist byte for byte, because the printed size and preview are
    // derived from it. At roughly 170 bytes it stays below the preview limit and so appears whole.
    std::string playlist_text = "#EXTM3U\r\n#EXT-X-TARGETDURATION:2\r\n\r\n#EXTINF:2.0,\r\n \tseg1.ts\t \r\n#EXTINF:2.0,\r\n/x/seg2.ts\r\n#EXTINF:2.0,\r\n" +
                                peer.url("/a/b/seg3.ts") + "\r\n../c/seg4.ts\r\n#EXT-X-ENDLIST\r\n";
    std::string lines = "开始下载m3u8文件: " + peer.url("/a/b/list.m3u8") + "\n正在下载: " + peer.url("/a/b/list.m3u8") +
                        "\n下载完成，大小: " + std::to_string(playlist_text.size()) + " 字节\n下载的m3u8内容长度: " +
                        std::to_string(playlist_text.size()) + "\nm3u8内容预览: " + playlist_text + "\n\n解析到 4 个音频片段\n";
    for (std::size_t i = 0; i < segs.size(); ++i) {
        lines += "下载片段 " + std::to_string(i + 1) + "/4: " + peer.url(segs[i]) + "\n正在下载: " + peer.url(segs[i]) +
                 "\n下载完成，大小: 1000 字节\n";
    }
    lines += "音频文件已保存到: " + out.string() + "，总大小: 4000 字节\n";
    EXPECT_EQ(o.printed, lines);

    // The same addresses from LF lines; redirects of the playlist and of a segment are followed, and
    // segment lines resolve against the address asked for.
    auto lf = dir / "lf.mp3";
    ASSERT_EQ(download("/lf/list.m3u8", lf).reply.payload, q(lf.string()));
    EXPECT_TRUE(slurp(lf) == PlaylistPeer::segment("/lf/seg1.ts") + PlaylistPeer::segment("/x/seg2.ts"));
    auto moved = dir / "moved.mp3";
    ASSERT_EQ(download("/redirect.m3u8", moved).reply.payload, q(moved.string()));
    EXPECT_TRUE(slurp(moved) == PlaylistPeer::segment("/seg1.ts") + PlaylistPeer::segment("/a/b/seg2.ts"));
    // Through a link the target's contents are replaced and its mode kept; the link stays.
    put(dir / "target.mp3", "old");
    std::filesystem::permissions(dir / "target.mp3", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::create_symlink(dir / "target.mp3", dir / "link.mp3");
    // The reply gives the path as asked for, that is the link and not its target. The narrow mode
    // set above would be lost if the target were replaced by a newly created file with default
    // permissions.
    ASSERT_EQ(download("/lf/list.m3u8", dir / "link.mp3").reply.payload, q((dir / "link.mp3").string()));
    EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.mp3"));
    EXPECT_TRUE(slurp(dir / "target.mp3") == slurp(lf));
    EXPECT_EQ(std::filesystem::status(dir / "target.mp3").permissions(),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // A master playlist's entry is stored like any segment.
    auto master = dir / "master.mp3";
    ASSERT_EQ(download("/master.mp3", master).reply.ok, false);  // no such playlist: 404
    ASSERT_EQ(download("/master.m3u8", master).reply.payload, q(master.string()));
    EXPECT_EQ(slurp(master), "#EXTM3U\nseg1.ts\n/x/seg2.ts\n");
}

TEST_F(M3u8Download, FailuresLeaveNoOutput) {
    put(dir / "kept.mp3", "old bytes");
    struct Case {
        std::string path;
        std::string want;  // exact, or a prefix when it ends in ": "
    };
    const Case cases[] = {
        {"/five404.m3u8", "HTTP错误: 404 Not Found - 404"},
        {"/tags.m3u8", "未找到音频片段"},
        {"/file.m3u8", "解析URL失败 (行 3): "},
        {"/ftp.m3u8", "解析URL失败 (行 2): "},
        {"/redir-file.m3u8", "下载失败: "},
        {"/bad-utf8.m3u8", "转换m3u8内容失败: stream did not contain valid UTF-8"},
        {"/nothing-here.m3u8", "HTTP错误: 404 Not Found - 404"},
    };
    for (const auto& c : cases) {
        // Each case runs once with an output that does not exist and once with one that does. The
        // first must not appear and the second must keep its old bytes, so a download may not
        // truncate the output before it has succeeded.
        for (const auto& out : {dir / "fresh.mp3", dir / "kept.mp3"}) {
            auto o = download(c.path, out);
            // Where the wanted text ends in ": ", the reason after it comes from a lower layer and
            // is not fixed by this test.
            if (c.want.ends_with(": ")) {
                EXPECT_THAT(error_of(o.reply), StartsWith(c.want)) << c.path;
            } else {
                EXPECT_EQ(error_of(o.reply), c.want) << c.path;
            }
            EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"kept.mp3"})) << c.path;
            EXPECT_EQ(slurp(dir / "kept.mp3"), "old bytes") << c.path;
        }
    }
    // The 404 came on the third of five segments; the fourth and fifth were never asked for.
    auto o = download("/five404.m3u8", dir / "fresh.mp3");
    EXPECT_THAT(o.printed, HasSubstr("下载片段 3/5: " + peer.url("/missing/s3.ts")));
    EXPECT_THAT(o.printed, ::testing::Not(HasSubstr("下载片段 4/5")));
    // A "file:" line is never read.
    EXPECT_THAT(download("/file.m3u8", dir / "fresh.mp3").printed, ::testing::Not(HasSubstr("/etc/passwd\n正在下载")));
    // Neither is a playlist address of another scheme.
    std::string args = "{\"m3u8Url\":\"file:///etc/passwd\",\"outputPath\":" + q((dir / "p.mp3").string()) + "}";
    EXPECT_THAT(error_of(call("download_m3u8_to_mp3", args)), StartsWith("下载失败: "));
    EXPECT_FALSE(std::filesystem::exists(dir / "p.mp3"));
}

TEST_F(M3u8Download, NulByteInTheOutputPath) {
    using namespace std::string_literals;
    auto args = [&](const std::string& out) {
        return nlohmann::json{{"m3u8Url", peer.url("/lf/list.m3u8")}, {"outputPath", out}}.dump();
    };
    // In a folder's name the folder cannot be made; in the file's name the playlist is still read
    // and then the file cannot be saved.
    EXPECT_EQ(error_of(call("download_m3u8_to_mp3", args(dir.str() + "/sub\0dir/x.mp3"s))),
              "创建目录失败: file name contained an unexpected NUL byte");
    ::testing::internal::CaptureStdout();
    auto r = call("download_m3u8_to_mp3", args(dir.str() + "/x\0.mp3"s));
    auto printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(error_of(r), "保存文件失败: file name contained an unexpected NUL byte");
    EXPECT_THAT(printed, HasSubstr("解析到 2 个音频片段"));
    // An empty folder also shows that no path was cut short at the NUL, which would have left
    // "sub" or "x" behind.
    EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST_F(M3u8Download, ServerThatNeverAnswers) {
    load_settings_for_test(R"({"m3u8":{"connect_timeout_ms":2000,"stall_timeout_ms":1500}})");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_THAT(error_of(download("/silent/list.m3u8", dir / "a.mp3").reply), StartsWith("下载失败: "));
    EXPECT_THAT(error_of(download("/stall.m3u8", dir / "b.mp3").reply), StartsWith("下载失败: "));
    // The bound is far above the two short timeouts, which leaves room for a slow machine but
    // still fails if the settings are ignored and a download waits for minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60));
    EXPECT_TRUE(names_in(dir.path()).empty());
    // Nobody listening at all.
    std::string args = "{\"m3u8Url\":\"http://127.0.0.1:9/x.m3u8\",\"outputPath\":" + q((dir / "c.mp3").string()) + "}";
    EXPECT_THAT(error_of(call("download_m3u8_to_mp3", args)), StartsWith("下载失败: "));
}

// Connections the playlist server accepted for one download: its count asked before and after, each
// time on a connection of its own (the first of which is counted by the second question).
TEST_F(M3u8Download, SegmentsReuseTheConnection) {
    auto accepted = [&] {
        net::HttpClient client;
        net::HttpRequest req;
        req.url = peer.url("/connections");
        net::HttpResponse res;
        EXPECT_TRUE(client.perform(req, res).ok());
        return std::stoi(res.body);
    };
    struct Case {
        std::string playlist;
        std::size_t segments;
        int connections;
    };
    // /close.m3u8 needs three connections, not four: the playlist and the first segment share one,
    // and the second and third segments open one each.
    const Case cases[] = {
        {"/five.m3u8", 5, 1},
        // Same-origin redirects of the playlist and of a segment stay on the connection.
        {"/redirect.m3u8", 2, 1},
        // A server that closes after each segment: a new connection for each of the next ones.
        {"/close.m3u8", 3, 3},
    };
    for (const auto& c : cases) {
        auto out = dir / "reuse.mp3";
        const int before = accepted();
        auto o = download(c.playlist, out);
        const int after = accepted();
        ASSERT_EQ(o.reply.payload, q(out.string())) << c.playlist;
        EXPECT_THAT(o.printed, HasSubstr("解析到 " + std::to_string(c.segments) + " 个音频片段")) << c.playlist;
        // The extra 1 is one of the two questions' own connections. With 10 before and 12 after,
        // the download used 12 - 10 - 1 = 1.
        EXPECT_EQ(after - before - 1, c.connections) << c.playlist;
    }
    auto out = dir / "close.mp3";
    ASSERT_EQ(download("/close.m3u8", out).reply.payload, q(out.string()));
    // Connecting again between segments must neither lose, repeat nor reorder their bytes.
    EXPECT_TRUE(slurp(out) == PlaylistPeer::segment("/close/s1.ts") + PlaylistPeer::segment("/close/s2.ts") +
                                  PlaylistPeer::segment("/close/s3.ts"));
}

TEST_F(M3u8Download, PreviewCutsWholeCharacters) {
    auto out = dir / "p.mp3";
    auto o = download("/preview.m3u8", out);
    ASSERT_EQ(o.reply.payload, q(out.string()));
    // "#" and 198 x's make 199 bytes, one short of the limit. The character that would cross it is
    // left out whole, so the printed line stays valid UTF-8.
    EXPECT_THAT(o.printed, HasSubstr("\nm3u8内容预览: #" + std::string(198, 'x') + "\n"));
}

TEST(M3u8Stub, TestCommand) {
    ::testing::internal::CaptureStdout();
    // An argument object with an unrelated key is accepted. The payload is a JSON string, so its
    // quotes are part of the expected text.
    auto r = call("test_m3u8_download", R"({"any":1})");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "测试m3u8下载功能\n");
    EXPECT_EQ(r.payload, "\"测试成功\"");
}

}  // namespace
}  // namespace tolvany::test
