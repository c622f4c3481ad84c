#include "command/m3u8/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "command/m3u8/fetch.hpp"
#include "command/m3u8/playlist.hpp"
#include "core/args.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "core/reply.hpp"
#include "core/utf8.hpp"
#include "platform/sys_error.hpp"

namespace tolvany {
namespace m3u8 {
namespace {

// Writes by length, so a NUL byte or a percent sign in an address is printed like other text.
void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// download_bytes: one GET with its two progress lines.
Result<std::size_t> download(net::HttpClient& client, const std::string& url, const FetchLimits& limits,
                             const BodySink& sink) {
    say(fmt::format("正在下载: {}", url));
    auto n = fetch(client, url, limits, sink);
    if (n) say(fmt::format("下载完成，大小: {} 字节", *n));
    return n;
}

// A new file beside the output, removed again unless it was renamed into place.
class PartFile {
public:
    // The file goes beside the one it will replace: the output, or the target of a link there.
    Status open(const std::string& output) {
        // The C calls below would stop at the NUL and look up a shorter name than the one given.
        if (platform::has_nul(output)) return fail(platform::kNulInName);  // checked before any look-up by name
        std::string target = output;
        struct stat st{};
        // lstat looks at the link itself. With its target resolved, the rename replaces the target
        // and the link survives. If the link leads nowhere, realpath gives null and the link's own
        // path remains the target.
        if (::lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (char* real = ::realpath(output.c_str(), nullptr)) {
                target = real;
                std::free(real);
            }
        }
        // Keeps the permission bits without the file type: 0100644 & 07777 is 0644. For a path
        // that does not exist yet mode_ stays empty.
        if (::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode_ = st.st_mode & 07777;
        return file_.create(target);
    }
    Status append(std::string_view bytes) { return file_.append(bytes); }
    // Renames the file over the output; a replaced file keeps its mode (a new one has the umask's).
    Status commit() {
        // Done before the rename, so the file already has its old mode when it appears under the
        // final name. The result is not checked: a mode that cannot be set does not fail the
        // download.
        if (mode_) ::fchmod(file_.fd(), *mode_);
        return file_.commit(true);
    }

private:
    platform::PendingFile file_;
    std::optional<mode_t> mode_;
};

}  // namespace

Result<std::string> download_m3u8_to_mp3(const std::string& m3u8_url, const std::string& output_path) {
    say(fmt::format("开始下载m3u8文件: {}", m3u8_url));
    std::string parent = std::filesystem::path(output_path).parent_path().string();
    if (!parent.empty()) {
        if (auto s = platform::create_dir_all(parent); !s) return fail(fmt::format("创建目录失败: {}", s.error()));
    }
    const auto limits = FetchLimits::from_settings();
    // One client for the whole download: the segments reuse the playlist's connection.
    net::HttpClient client;
    if (!client.usable()) return fail("下载失败: the HTTP client could not be created");

    std::string playlist;
    auto got = download(client, m3u8_url, limits, [&](std::string_view b, std::string&) {
        playlist.append(b);
        return true;
    });
    if (!got) return fail(got.error());
    if (!text::valid_utf8(playlist)) return fail(fmt::format("转换m3u8内容失败: {}", text::kNotUtf8));
    say(fmt::format("下载的m3u8内容长度: {}", playlist.size()));
    say(fmt::format("m3u8内容预览: {}", utf8_preview(playlist, 200)));

    auto urls = parse_m3u8_segment_urls(playlist, m3u8_url);
    if (!urls) return fail(urls.error());
    say("");
    say(fmt::format("解析到 {} 个音频片段", urls->size()));
    if (urls->empty()) return fail("未找到音频片段");

    PartFile part;
    if (auto s = part.open(output_path); !s) return fail(fmt::format("保存文件失败: {}", s.error()));
    std::size_t total = 0;
    for (std::size_t i = 0; i < urls->size(); ++i) {
        say(fmt::format("下载片段 {}/{}: {}", i + 1, urls->size(), (*urls)[i]));
        auto n = download(client, (*urls)[i], limits, [&](std::string_view b, std::string& error) {
            if (auto s = part.append(b); !s) {
                error = fmt::format("保存文件失败: {}", s.error());
                return false;
            }
            return true;
        });
        if (!n) return fail(n.error());
        total += *n;
    }
    if (auto s = part.commit(); !s) return fail(fmt::format("保存文件失败: {}", s.error()));
    say(fmt::format("音频文件已保存到: {}，总大小: {} 字节", output_path, total));
    return output_path;
}

}  // namespace m3u8

Reply cmd_download_m3u8_to_mp3(const Call& call) {
    Args a(call.args, "download_m3u8_to_mp3");
    auto url = a.text("m3u8Url");
    auto out = a.text("outputPath");
    return to_reply(m3u8::download_m3u8_to_mp3(url, out));
}

// Gives a fixed answer; no request is made and no file is written.
Reply cmd_test_m3u8_download(const Call&) {
    std::puts("测试m3u8下载功能");
    std::fflush(stdout);
    return Reply::value(json_string("测试成功"));
}

}  // namespace tolvany
