// Folder commands through the real dispatcher, over real temporary folders.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "files_testing.hpp"

namespace tolvany::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// GoogleTest builds a new fixture object for each test, so every test works in its own TempDir and
// the folder names it uses need not differ from those of other tests.
class FolderCommands : public ::testing::Test {
protected:
    TempDir dir;
    fs::path at(const std::string& name) const { return dir / name; }
};

// -- select_directory --

TEST_F(FolderCommands, SelectDirectoryAnswers) {
    FakeHost fake;
    // Declared after fake and therefore destroyed before it: set_host(nullptr) runs while the host
    // object still exists, and no pointer to a dead host stays installed.
    HostGuard guard(&fake);
    // The byte 0xFF can't occur in UTF-8, so the second path has to come back with U+FFFD (EF BF
    // BD) in its place. A cancelled dialog, nullopt, is an error and not an empty answer.
    struct Case {
        const char* name;
        std::optional<std::string> picked;
        bool ok;
        std::string answer;
    } cases[] = {
        {"chosen", "/home/host/直播 素材", true, "/home/host/直播 素材"},
        {"not UTF-8", "/media/\xFFx", true, "/media/\xEF\xBF\xBDx"},
        {"cancelled", std::nullopt, false, "No directory selected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Written without taking fake.mu: the previous call has already answered and the next one
        // hasn't started, so no picker is reading the field.
        fake.folder = c.picked;
        // Keys are ignored by a command without parameters.
        Reply r = call("select_directory", R"({"title":"x","path":1})");
        if (c.ok) {
            EXPECT_EQ(value_of(r), c.answer);
        } else {
            EXPECT_EQ(error_of(r), c.answer);
        }
    }
    // The picker is waited for on a task thread, never on the caller's.
    EXPECT_NE(fake.picked_on, std::this_thread::get_id());
}

// No HostGuard here, so no host is installed by this test. The answer must be the same text as for
// a cancelled dialog.
TEST_F(FolderCommands, SelectDirectoryWithoutAWindowHost) {
    EXPECT_EQ(error_of(call("select_directory")), "No directory selected");
}

// -- ensure_directory_exists --

TEST_F(FolderCommands, EnsureDirectoryExistsTable) {
    // One regular file and one folder exist beforehand; the other rows start from paths that
    // aren't there yet.
    put(at("plain"), "file stays");
    fs::create_directories(at("have"));
    // An existing regular file counts as success, although no folder results. Only a path that has
    // to pass through a file, plain/sub, fails, with ENOTDIR (20 on Linux).
    struct Case {
        const char* name;
        fs::path path;
        std::string error;  // empty: success
    } cases[] = {
        {"existing folder", at("have"), ""},
        {"existing file", at("plain"), ""},
        {"nested missing", at("2024/05/01/day"), ""},
        {"trailing slash", at("slash/"), ""},
        {"below a file", at("plain/sub"), "Failed to create directory: Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call("ensure_directory_exists", path_args(c.path));
        if (c.error.empty()) {
            // Success carries the JSON text null. value_of also returns a null value for a failed
            // reply, so it is the EXPECT_TRUE inside value_of that tells the two apart.
            EXPECT_EQ(value_of(r), nullptr);
        } else {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
    // The replies alone don't prove that anything was made, so the disk is checked too: all four
    // levels of the nested path exist, and the regular file was neither replaced nor emptied.
    EXPECT_TRUE(fs::is_directory(at("2024/05/01/day")));
    EXPECT_TRUE(fs::is_directory(at("slash")));
    EXPECT_TRUE(fs::is_regular_file(at("plain")));
    EXPECT_EQ(slurp(at("plain")), "file stays");
}

TEST_F(FolderCommands, EnsureDirectoryExistsRacesWithItself) {
    // Overlapping calls creating the same tree all succeed.
    std::vector<std::thread> threads;
    // Sized before the threads start: each thread assigns only its own element and the vector
    // never reallocates, so no lock is needed.
    std::vector<Reply> replies(8);
    // i is captured by value, since a reference would follow the loop counter and make threads
    // write to the wrong slot.
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { replies[i] = call("ensure_directory_exists", path_args(at("x/y/z/w"))); });
    // The replies may be read only after every thread has been joined.
    for (auto& t : threads) t.join();
    for (const auto& r : replies) EXPECT_TRUE(r.ok) << r.payload;
    EXPECT_TRUE(fs::is_directory(at("x/y/z/w")));
}

// -- delete_directory --

TEST_F(FolderCommands, DeleteDirectoryTable) {
    put(at("project/2024-05-01/a.mp3"), "a");
    put(at("project/2024-05-01/audio_mapping.json"), "{}");
    put(at("project/2024-05-02/deep/er/b.mp3"), "b");
    put(at("plain.txt"), "keep me");
    put(at("kept/inside.txt"), "still here");
    // Links to a folder and to a file behave differently below: the first is removed, the second
    // is refused like a plain file.
    fs::create_symlink(at("kept"), at("link-to-kept"));
    fs::create_symlink(at("plain.txt"), at("link-to-file"));
    put(at("kept2/inside.txt"), "also here");
    // Two links share the target kept2 because each row uses up its own link. If either row
    // followed its link, kept2/inside.txt would be lost.
    fs::create_symlink(at("kept2"), at("slash-link"));
    fs::create_symlink(at("kept2"), at("slashes-link"));
    put(at("tree2/sub/c.txt"), "c");
    // A missing folder counts as deleted, so that row expects success. Paths with slashes are
    // built as strings to hand the command exactly that ending.
    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    } cases[] = {
        {"missing", at("missing"), ""},
        {"nested tree", at("project"), ""},
        {"a file", at("plain.txt"), "Failed to delete directory: Not a directory (os error 20)"},
        {"link to a file", at("link-to-file"), "Failed to delete directory: Not a directory (os error 20)"},
        {"link to a folder", at("link-to-kept"), ""},
        // The page's usual form ends in "/": still the link only, never its target's contents.
        {"link to a folder with a slash", at("slash-link").string() + "/", ""},
        {"link to a folder with slashes", at("slashes-link").string() + "//", ""},
        {"tree with a slash", at("tree2").string() + "/", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call("delete_directory", path_args(c.path));
        if (c.error.empty()) {
            EXPECT_EQ(value_of(r), nullptr);
        } else {
            EXPECT_EQ(error_of(r), c.error);
        }
    }
    EXPECT_FALSE(fs::exists(at("project")));
    EXPECT_EQ(slurp(at("plain.txt")), "keep me");
    // symlink_status looks at the link itself. A plain fs::exists(path) follows it, and would also
    // report false for a link left behind whose target had been deleted.
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("link-to-kept"))));
    EXPECT_EQ(slurp(at("kept/inside.txt")), "still here");
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("slash-link"))));
    EXPECT_FALSE(fs::exists(fs::symlink_status(at("slashes-link"))));
    EXPECT_EQ(slurp(at("kept2/inside.txt")), "also here");
    EXPECT_FALSE(fs::exists(at("tree2")));
}

// -- list_directories --

TEST_F(FolderCommands, ListDirectories) {
    fs::create_directories(at("days/2024-05-01"));
    fs::create_directories(at("days/2024-05-02"));
    fs::create_directories(at("days/\xFF-bad"));
    fs::create_directories(at("elsewhere"));
    put(at("days/notes.txt"), "x");
    fs::create_symlink(at("elsewhere"), at("days/linked"));
    fs::create_symlink(at("gone"), at("days/dangling"));

    // Left out are notes.txt, which is a file, dangling, whose target doesn't exist, and the name
    // starting with 0xFF, which isn't UTF-8. linked stays in because its target is a folder.
    const std::set<std::string> kept = {"2024-05-01", "2024-05-02", "linked"};
    std::vector<std::string> expected;
    // Directory order is unspecified, so the expected list is built by iterating the same folder.
    // The comparison below is not sorted and therefore also fixes the order of the answer.
    for (const auto& e : fs::directory_iterator(at("days")))
        if (kept.count(e.path().filename().string())) expected.push_back(e.path().filename().string());
    EXPECT_EQ(value_of(call("list_directories", path_args(at("days")))), nlohmann::json(expected));

    // A missing folder gives an empty list, while a path that exists but is a file is an error.
    EXPECT_EQ(value_of(call("list_directories", path_args(at("missing")))), nlohmann::json::array());
    EXPECT_EQ(error_of(call("list_directories", path_args(at("days/notes.txt")))),
              "Failed to read directory: Not a directory (os error 20)");
}

// -- open_directory --

class OpenDirectory : public FolderCommands {
protected:
    // The handler runs from a private copy whose mode is replaced by owner_all (0700), so it can
    // be executed whatever mode the source file has. Both variables are set before the first call
    // and are inherited by the processes it starts.
    void SetUp() override {
        handler = dir / "handler.sh";
        fs::copy_file(source_dir() / "tests/core/command/files/open_handler.sh", handler);
        fs::permissions(handler, fs::perms::owner_all);
        log = dir / "opened.log";
        ::setenv("TOLVANY_OPEN_HANDLER", handler.c_str(), 1);
        ::setenv("TOLVANY_TEST_OPEN_LOG", log.c_str(), 1);
    }
    // Environment variables belong to the whole process; left set, they would point later tests at
    // this test's temporary folder.
    void TearDown() override {
        ::unsetenv("TOLVANY_OPEN_HANDLER");
        ::unsetenv("TOLVANY_TEST_OPEN_LOG");
    }
    // The handler runs on its own; wait for what it recorded (a loaded machine starts it late).
    std::string wait_for_log() {
        // A steady clock keeps the limit at 60 seconds even if the system time is changed. If no
        // log appears, slurp reads an empty string and the caller's comparison fails.
        const auto end = std::chrono::steady_clock::now() + 60s;
        while (!fs::exists(log) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
        return slurp(log);
    }
    fs::path handler, log;
};

TEST_F(OpenDirectory, StartsTheHandlerWithThePathAsOneArgument) {
    // The second path is full of shell syntax. It must reach the handler literally, and a path
    // that doesn't exist is still a success for the caller.
    struct Case {
        const char* name;
        std::string path;
    } cases[] = {
        {"existing folder with blanks", (dir / "my folder").string()},
        {"missing path", "/no/such/place; rm -rf ~ $(id)"},
    };
    fs::create_directories(dir / "my folder");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, wait_for_log would find the previous row's file at once and return the old
        // path.
        fs::remove(log);
        EXPECT_EQ(value_of(call("open_directory", R"({"path":)" + q(c.path) + "}")), nullptr);
        // The handler logs one argument per line, so a path split at its blanks would show up as
        // several lines.
        EXPECT_EQ(wait_for_log(), c.path + "\n");
    }
}

// Without a handler named, the desktop's own is started as `gio open`; the path stays a location
// even when it looks like an option.
TEST_F(OpenDirectory, DefaultHandlerTakesThePathAsALocation) {
    // The handler is copied under the name gio into a folder placed first in PATH, so the search
    // finds it ahead of an installed one.
    fs::path bin = dir / "bin";
    fs::create_directories(bin);
    fs::copy_file(handler, bin / "gio");
    // Copied into a string because the setenv below may invalidate the pointer getenv returned.
    const std::string saved_path = ::getenv("PATH") ? ::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    ::unsetenv("TOLVANY_OPEN_HANDLER");
    for (const std::string path : {(dir / "my folder").string(), std::string("--help")}) {
        SCOPED_TRACE(path);
        fs::remove(log);
        EXPECT_EQ(value_of(call("open_directory", R"({"path":)" + q(path) + "}")), nullptr);
        // Three arguments are expected: open, --, and the path. The -- ends option parsing, which
        // keeps --help a location.
        EXPECT_EQ(wait_for_log(), "open\n--\n" + path + "\n");
    }
    ::setenv("PATH", saved_path.c_str(), 1);
}

TEST_F(OpenDirectory, HandlerThatCannotStart) {
    ::setenv("TOLVANY_OPEN_HANDLER", (dir / "no-such-handler").c_str(), 1);
    // A missing location was accepted above, but a handler that can't be started must be reported
    // to the caller, here with ENOENT (2).
    EXPECT_EQ(error_of(call("open_directory", path_args(dir.path()))),
              "Failed to open directory: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvany::test
