// File commands through the real dispatcher, over real temporary folders.
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "command/files/file_commands.hpp"
#include "core/utf8.hpp"
#include "files_testing.hpp"

namespace tolvany::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kNoEntry = "No such file or directory (os error 2)";
constexpr const char* kNotDir = "Not a directory (os error 20)";
constexpr const char* kIsDir = "Is a directory (os error 21)";

class FileCommands : public ::testing::Test {
protected:
    TempDir dir;
    fs::path at(const std::string& name) const { return dir / name; }
};

// -- read_file --

struct ReadCase {
    const char* name;
    std::function<fs::path(const TempDir&)> setup;
    std::optional<std::string> value;  // expected text, or nullopt when an error is expected
    std::string error;
};

TEST_F(FileCommands, ReadFileTable) {
    auto file = [](std::string bytes) {
        return [bytes](const TempDir& d) {
            put(d / "f.txt", bytes);
            return d / "f.txt";
        };
    };
    const ReadCase cases[] = {
        {"empty file", file(""), "", ""},
        {"byte-order mark and CRLF kept", file("\xEF\xBB\xBFhi\r\nthere"), "\xEF\xBB\xBFhi\r\nthere", ""},
        {"multi-byte text", file("{\"k\":\"直播 😀\"}"), "{\"k\":\"直播 😀\"}", ""},
        {"stray byte", file("abc\xFF"), std::nullopt, text::kNotUtf8},
        {"truncated sequence", file("\xE4\xB8"), std::nullopt, text::kNotUtf8},
        {"encoded surrogate", file("\xED\xA0\x80"), std::nullopt, text::kNotUtf8},
        {"overlong slash", file("\xC0\xAF"), std::nullopt, text::kNotUtf8},
        {"past U+10FFFF", file("\xF4\x90\x80\x80"), std::nullopt, text::kNotUtf8},
        {"missing file", [](const TempDir& d) { return d / "nope.txt"; }, std::nullopt, kNoEntry},
        {"a folder", [](const TempDir& d) { return d.path(); }, std::nullopt, kIsDir},
        {"below a file",
         [](const TempDir& d) {
             put(d / "plain", "x");
             return d / "plain" / "f.txt";
         },
         std::nullopt, kNotDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir d;
        Reply r = call("read_file", path_args(c.setup(d)));
        if (c.value) {
            EXPECT_EQ(value_of(r), *c.value);
        } else {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
}

TEST_F(FileCommands, ReadFileArgumentErrors) {
    EXPECT_EQ(error_of(call("read_file", "{}")),
              "invalid args `path` for command `read_file`: command read_file missing required key path");
    EXPECT_EQ(error_of(call("read_file", R"({"Path":"/etc/hostname"})")),
              "invalid args `path` for command `read_file`: command read_file missing required key path");
    EXPECT_EQ(error_of(call("read_file", R"({"path":5})")),
              "invalid args `path` for command `read_file`: invalid type: integer `5`, expected a string");
}

// -- write_file / write_file_bytes --

TEST_F(FileCommands, WriteFileCreatesMissingParentsAndReplaces) {
    fs::path p = at("a/b/c/mapping.json");
    EXPECT_EQ(value_of(call("write_file", R"({"path":)" + q(p.string()) + R"(,"content":"{\"x\":\"直播\"}"})")),
              nullptr);
    EXPECT_EQ(slurp(p), "{\"x\":\"直播\"}");

    EXPECT_EQ(value_of(call("write_file", R"({"path":)" + q(p.string()) + R"(,"content":"short"})")), nullptr);
    EXPECT_EQ(slurp(p), "short");

    EXPECT_EQ(value_of(call("write_file", R"({"path":)" + q(p.string()) + R"(,"content":""})")), nullptr);
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(fs::file_size(p), 0u);
    // Nothing but the file is left in its folder.
    EXPECT_EQ(names_in(p.parent_path()), std::vector<std::string>{"mapping.json"});
}

TEST_F(FileCommands, WriteFileFailures) {
    put(at("plain"), "keep");
    fs::create_directories(at("folder"));
    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    } cases[] = {
        {"parent is a file", at("plain/sub/f.txt"), kNotDir},
        {"path is a folder", at("folder"), kIsDir},
        {"empty path", fs::path(), kNoEntry},
        {"trailing separator", at("new") / "", kIsDir},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(error_of(call("write_file", R"({"path":)" + q(c.path.string()) + R"(,"content":"x"})")), c.error);
        EXPECT_EQ(error_of(call("write_file_bytes", R"({"path":)" + q(c.path.string()) + R"(,"content":[1]})")),
                  c.error);
    }
    EXPECT_EQ(slurp(at("plain")), "keep");
    EXPECT_TRUE(fs::is_directory(at("folder")));
    EXPECT_TRUE(fs::is_empty(at("folder")));
    // A failed write makes no folder of the name it was given.
    EXPECT_FALSE(fs::exists(at("new")));
}

TEST_F(FileCommands, WriteArgumentErrorsTouchNothing) {
    fs::path p = at("f.bin");
    put(p, "old");
    struct Case {
        const char* cmd;
        std::string args;
        std::string error;
    } cases[] = {
        {"write_file", R"({"content":null})",
         "invalid args `path` for command `write_file`: command write_file missing required key path"},
        {"write_file", R"({"path":)" + q(p.string()) + R"(,"content":null})",
         "invalid args `content` for command `write_file`: invalid type: null, expected a string"},
        {"write_file_bytes", R"({"path":)" + q(p.string()) + R"(,"content":[0,255,256]})",
         "invalid args `content` for command `write_file_bytes`: invalid value: integer `256`, expected u8"},
        {"write_file_bytes", R"({"path":)" + q(p.string()) + R"(,"content":"AAEC"})",
         "invalid args `content` for command `write_file_bytes`: invalid type: string \"AAEC\", expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        EXPECT_EQ(error_of(call(c.cmd, c.args)), c.error);
        EXPECT_EQ(slurp(p), "old");
    }
}

TEST_F(FileCommands, WriteBytesRoundTripsEveryByteValue) {
    std::string bytes;
    std::string json = "[";
    for (int i = 0; i < 256 * 64; ++i) {
        bytes.push_back(static_cast<char>(i % 256));
        json += std::to_string(i % 256);
        json += (i + 1 < 256 * 64) ? "," : "]";
    }
    fs::path p = at("new/clip.mp3");
    EXPECT_EQ(value_of(call("write_file_bytes", R"({"path":)" + q(p.string()) + R"(,"content":)" + json + "}")),
              nullptr);
    EXPECT_EQ(slurp(p), bytes);
    Reply r = call("read_audio_file", path_args(p));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.payload, json);

    EXPECT_EQ(value_of(call("write_file_bytes", R"({"path":)" + q(p.string()) + R"(,"content":[]})")), nullptr);
    EXPECT_EQ(slurp(p), "");
}

// A write that the system stops half-way (here: the file size limit) keeps the old contents whole
// and leaves no temporary file behind.
TEST_F(FileCommands, FailedWriteKeepsOldContents) {
    fs::path p = at("audio_mapping.json");
    const std::string old = "{\"old\":true}";
    put(p, old);

    struct rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto saved_handler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string big(10000, 'n');
    Status text = files::write_file(p.string(), big);
    Status bytes = files::write_file_bytes(p.string(), std::vector<std::uint8_t>(10000, 7));
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, saved_handler);

    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error(), "File too large (os error 27)");
    ASSERT_FALSE(bytes.ok());
    EXPECT_EQ(bytes.error(), "File too large (os error 27)");
    EXPECT_EQ(slurp(p), old);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"audio_mapping.json"});
}

TEST_F(FileCommands, WriteToDeviceReportsItsError) {
    // /dev/full is no regular file: written in place, and its "disk full" is the answer.
    EXPECT_EQ(error_of(call("write_file", R"({"path":"/dev/full","content":"x"})")),
              "No space left on device (os error 28)");
}

TEST_F(FileCommands, WriteKeepsLinkAndMode) {
    fs::path target = at("real/data.json");
    put(target, "old");
    ::chmod(target.c_str(), 0640);
    fs::path link = at("link.json");
    fs::create_symlink(target, link);

    EXPECT_EQ(value_of(call("write_file", R"({"path":)" + q(link.string()) + R"(,"content":"new"})")), nullptr);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(slurp(target), "new");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"data.json"});
}

TEST_F(FileCommands, WriteIntoReadOnlyFolderFallsBackToInPlace) {
    if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    fs::path folder = at("locked");
    fs::create_directories(folder);
    put(folder / "f.txt", "old");
    ::chmod(folder.c_str(), 0555);
    Reply r = call("write_file", R"({"path":)" + q((folder / "f.txt").string()) + R"(,"content":"new"})");
    Reply fresh = call("write_file", R"({"path":)" + q((folder / "g.txt").string()) + R"(,"content":"new"})");
    ::chmod(folder.c_str(), 0755);
    EXPECT_EQ(value_of(r), nullptr);
    EXPECT_EQ(slurp(folder / "f.txt"), "new");
    EXPECT_EQ(error_of(fresh), "Permission denied (os error 13)");
}

TEST_F(FileCommands, FileThatCannotBeReplacedIsWrittenInPlace) {
    // /proc/self takes no new file beside "comm", which is writable: the thread name is set in place.
    std::string saved = slurp("/proc/self/comm");
    EXPECT_EQ(value_of(call("write_file", R"({"path":"/proc/self/comm","content":"tolvany-write"})")), nullptr);
    EXPECT_EQ(slurp("/proc/self/comm"), "tolvany-write\n");
    std::ofstream("/proc/self/comm") << saved;

    // A bind-mounted file cannot be renamed over ("Device or resource busy"): written in place, in a
    // mount namespace of its own.
    fs::path shown = at("shown.json"), source = at("source.json");
    put(shown, "old shown");
    put(source, "old source");
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(source.c_str(), shown.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(2);
        Status s = files::write_file(shown.string(), "new");
        ::_exit(s.ok() && slurp(shown) == "new" ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(source), "new");  // the mounted file's own contents changed
    EXPECT_EQ(slurp(shown), "old shown");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"shown.json", "source.json"}));
}

// Runs `body` without root's rights (in a child switched to "nobody" when we are root), so that
// file permissions bind. Its result: 0 passed, 1 failed; 2 when the folder is out of reach.
int unprivileged(const fs::path& folder, const std::function<bool()>& body) {
    auto reachable = [&] {
        fs::path probe = folder / "probe";
        int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return false;
        ::close(fd);
        ::unlink(probe.c_str());
        return true;
    };
    if (::geteuid() != 0) return !reachable() ? 2 : body() ? 0 : 1;
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
        ::_exit(!reachable() ? 2 : body() ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// A file that may not be written stays as it is, even in a folder where a new file could be put
// beside it and renamed over it.
TEST_F(FileCommands, WriteRefusesAReadOnlyFile) {
    ::chmod(dir.path().c_str(), 0777);
    fs::path p = at("audio_mapping.json");
    put(p, "old");
    ::chmod(p.c_str(), 0444);
    int result = unprivileged(dir.path(), [&] {
        Status text = files::write_file(p.string(), "new");
        Status bytes = files::write_file_bytes(p.string(), std::vector<std::uint8_t>{1, 2});
        return !text.ok() && text.error() == "Permission denied (os error 13)" && !bytes.ok() &&
               bytes.error() == "Permission denied (os error 13)";
    });
    if (result == 2) GTEST_SKIP() << "the temporary folder is out of reach without root";
    EXPECT_EQ(result, 0) << "both writes fail with the system's refusal";
    EXPECT_EQ(slurp(p), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"audio_mapping.json"});
}

// -- file_exists --

TEST_F(FileCommands, FileExistsTable) {
    put(at("f.txt"), "x");
    fs::create_directories(at("sub"));
    fs::create_symlink(at("gone"), at("dangling"));
    fs::create_symlink(at("f.txt"), at("good-link"));
    struct Case {
        std::string path;
        bool exists;
    } cases[] = {
        {at("f.txt").string(), true},      {at("sub").string(), true},    {at("good-link").string(), true},
        {at("missing").string(), false},   {"", false},                   {at("dangling").string(), false},
        {at("f.txt/inner").string(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(value_of(call("file_exists", R"({"path":)" + q(c.path) + "}")), c.exists);
    }
}

// A NUL byte would cut a path short at the system, so that it named the folder or file before it:
// every command treats such a path as one the system cannot take, and touches nothing.
TEST_F(FileCommands, PathsWithANulByteNameNothingElse) {
    put(at("keep/a.mp3"), "audio");
    put(at("f.txt"), "old");
    const std::string nul("\0", 1);
    const std::string keep = at("keep").string() + nul + "/sub";
    const std::string file = at("f.txt").string() + nul + ".bak";
    const std::string fresh = at("fresh").string() + nul + "/x";
    const std::string cut = "file name contained an unexpected NUL byte";
    struct Case {
        const char* cmd;
        nlohmann::json args;
        std::optional<nlohmann::json> value;  // nullopt: the error below
        std::string error;
    } cases[] = {
        {"read_file", {{"path", file}}, std::nullopt, cut},
        {"read_audio_file", {{"path", file}}, std::nullopt, cut},
        {"write_file", {{"path", file}, {"content", "new"}}, std::nullopt, cut},
        {"write_file_bytes", {{"path", fresh}, {"content", {1}}}, std::nullopt, cut},
        {"file_exists", {{"path", file}}, false, ""},
        {"list_audio_files", {{"path", keep}}, std::nullopt, cut},
        {"delete_directory", {{"path", keep}}, nullptr, ""},
        {"list_directories", {{"path", keep}}, nlohmann::json::array(), ""},
        {"ensure_directory_exists", {{"path", fresh}}, std::nullopt, "Failed to create directory: " + cut},
        {"open_directory", {{"path", keep}}, std::nullopt,
         "Failed to open directory: nul byte found in provided data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        Reply r = call(c.cmd, c.args.dump());
        if (c.value) {
            EXPECT_EQ(value_of(r), *c.value);
        } else {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
    EXPECT_EQ(slurp(at("keep/a.mp3")), "audio");
    EXPECT_EQ(slurp(at("f.txt")), "old");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"f.txt", "keep"}));
}

// -- list_audio_files --

TEST_F(FileCommands, ListAudioFilesFilter) {
    for (const char* name : {"b.mp3", "a.mp3", "c.MP3", "d.wav", ".mp3", "x..mp3", "mp3", "a.mp3.bak", "\xFF.mp3"})
        put(at(name), "id3");
    fs::create_directories(at("e.mp3"));
    fs::create_symlink(at("b.mp3"), at("linked.mp3"));
    fs::create_symlink(at("gone.mp3"), at("dangling.mp3"));

    // Expected: the kept names in the order the system lists them.
    const std::set<std::string> kept = {"b.mp3", "a.mp3", "x..mp3", "linked.mp3"};
    std::vector<std::string> expected;
    for (const auto& e : fs::directory_iterator(dir.path()))
        if (kept.count(e.path().filename().string())) expected.push_back(e.path().filename().string());

    EXPECT_EQ(value_of(call("list_audio_files", path_args(dir.path()))), nlohmann::json(expected));
}

TEST_F(FileCommands, ListAudioFilesFailures) {
    put(at("plain"), "x");
    EXPECT_EQ(error_of(call("list_audio_files", path_args(at("missing")))), kNoEntry);
    EXPECT_EQ(error_of(call("list_audio_files", path_args(at("plain")))), kNotDir);
    EXPECT_EQ(value_of(call("list_audio_files", path_args(dir.path()))), nlohmann::json::array());
}

// -- read_audio_file --

TEST_F(FileCommands, ReadAudioFile) {
    put(at("empty.mp3"), "");
    put(at("three.mp3"), std::string("\x00\x01\xFF", 3));
    EXPECT_EQ(call("read_audio_file", path_args(at("empty.mp3"))).payload, "[]");
    EXPECT_EQ(call("read_audio_file", path_args(at("three.mp3"))).payload, "[0,1,255]");
    EXPECT_EQ(error_of(call("read_audio_file", path_args(at("missing.mp3")))), kNoEntry);
    EXPECT_EQ(error_of(call("read_audio_file", path_args(dir.path()))), kIsDir);
}

}  // namespace
}  // namespace tolvany::test
