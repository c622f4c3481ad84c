#include "command/m3u8/downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "command/m3u8/fetch.hpp"
#include "command/m3u8/playlist.hpp"
#include "core/args.hpp"
#include "command/files/file_commands.hpp"
#include "platform/atomic_file.hpp"
#include "core/reply.hpp"
#include "core/utf8.hpp"
#include "platform/sys_error.hpp"

namespace tolvany {
namespace m3u8 {
namespace {

void say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// download_bytes: one GET with its two progress lines.
Result<std::size_t> download(const std::string& url, const FetchLimits& limits, const BodySink& sink) {
    say(fmt::format("正在下载: {}", url));
    auto n = fetch(url, limits, sink);
    if (n) say(fmt::format("下载完成，大小: {} 字节", *n));
    return n;
}

// A new file beside the output, removed again unless it was renamed into place.
class PartFile {
public:
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // The file goes beside the one it will replace: the output, or the target of a link there.
    Status open(const std::string& output) {
        namespace fs = std::filesystem;
        target_ = output;
        struct stat st{};
        if (::lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            if (char* real = ::realpath(output.c_str(), nullptr)) {
                target_ = real;
                std::free(real);
            }
        }
        if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) mode_ = st.st_mode & 07777;
        fs::path out(target_);
        std::string dir = out.parent_path().string();
        if (dir.empty()) dir = ".";
        std::random_device rd;
        for (int i = 0; i < 16; ++i) {
            std::string p = fmt::format("{}/.{}.{:08x}.part", dir, out.filename().string(), rd());
            fd_ = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0) {
                path_ = p;
                return ok_status();
            }
            if (errno != EEXIST) break;
        }
        return fail(platform::last_sys_error());
    }
    Status append(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(platform::last_sys_error());
            if (n == 0) return fail(platform::kShortWrite);
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return ok_status();
    }
    // Renames the file over the output; a replaced file keeps its mode (a new one has the umask's).
    Status commit() {
        if (mode_) ::fchmod(fd_, *mode_);
        if (::fdatasync(fd_) != 0 || ::close(fd_) != 0) {
            fd_ = -1;
            return fail(platform::last_sys_error());
        }
        fd_ = -1;
        if (::rename(path_.c_str(), target_.c_str()) != 0) return fail(platform::last_sys_error());
        path_.clear();
        return ok_status();
    }

private:
    int fd_ = -1;
    std::string path_;
    std::string target_;
    std::optional<mode_t> mode_;
};

}  // namespace

Result<std::string> download_m3u8_to_mp3(const std::string& m3u8_url, const std::string& output_path) {
    say(fmt::format("开始下载m3u8文件: {}", m3u8_url));
    if (platform::has_nul(output_path)) return fail(fmt::format("创建目录失败: {}", platform::kNulInName));
    std::string parent = std::filesystem::path(output_path).parent_path().string();
    if (!parent.empty()) {
        if (auto s = files::create_dir_all(parent); !s) return fail(fmt::format("创建目录失败: {}", s.error()));
    }
    const auto limits = FetchLimits::from_settings();

    std::string playlist;
    auto got = download(m3u8_url, limits, [&](std::string_view b, std::string&) {
        playlist.append(b);
        return true;
    });
    if (!got) return fail(got.error());
    if (!text::valid_utf8(playlist)) return fail(fmt::format("转换m3u8内容失败: {}", files::kNotUtf8));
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
        auto n = download((*urls)[i], limits, [&](std::string_view b, std::string& error) {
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

Reply cmd_test_m3u8_download(const Call&) {
    std::puts("测试m3u8下载功能");
    std::fflush(stdout);
    return Reply::value(json_string("测试成功"));
}

}  // namespace tolvany
