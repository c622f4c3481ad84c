// Resource folder commands, with a copy of the test resources folder as the resource folder.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "files_testing.hpp"

namespace tolvany::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace std::string_literals;

// U+FFFD in UTF-8. A macro lets it join neighbouring string literals at compile time, and being a
// separate literal it keeps its last hex escape from swallowing the text that follows.
#define FFFD "\xEF\xBF\xBD"

// Each test gets its own copy of the resources, with TOLVANY_RESOURCES pointing at it. Beside that
// copy lies an executable script which leaves a marker file if it is ever run.
class Resources : public ::testing::Test {
protected:
    void SetUp() override {
        // res sits directly inside dir, so "../outside.sh" names a script that really exists. Its
        // refusal then comes from the path check and not from a missing file.
        res = dir / "resources";
        fs::copy(source_dir() / "tests/core/command/files/resources", res, fs::copy_options::recursive);
        // A checkout may lose the executable bits; the scripts need them, the one plain file must not.
        for (const auto& e : fs::recursive_directory_iterator(res))
            if (e.path().extension() == ".sh" && e.path().filename() != "not_executable.sh")
                fs::permissions(e.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
        ::setenv("TOLVANY_RESOURCES", res.c_str(), 1);
        // Outside the resource folder: must never be reached.
        marker = dir / "outside-ran";
        // The script both creates the marker and prints, so a run is noticed even when its output
        // is dropped.
        put(dir / "outside.sh", "#!/bin/sh\ntouch '" + marker.string() + "'\necho outside\n");
        fs::permissions(dir / "outside.sh", fs::perms::owner_all);
    }
    void TearDown() override { ::unsetenv("TOLVANY_RESOURCES"); }

    // Building the arguments with nlohmann::json escapes quotes and NUL bytes, so the command
    // receives exactly the strings given.
    Reply run(const std::string& exe, const nlohmann::json& args, std::chrono::milliseconds timeout = 3min) {
        return call("execute_external_exe", nlohmann::json{{"exeName", exe}, {"args", args}}.dump(), timeout);
    }

    TempDir dir;
    fs::path res, marker;
};

TEST_F(Resources, GetResourcePath) {
    struct Case {
        // A std::string rather than a C string, because one name contains a NUL. Together with the
        // s suffix it keeps all 15 bytes of "readme.txt\0.bak"; cut at the NUL, the name would
        // match an existing file.
        std::string name;
        std::string answer;  // the joined path, or the error text
        bool ok;
    } cases[] = {
        {"readme.txt", res.string() + "/readme.txt", true},
        {"core", res.string() + "/core", true},
        {"core/tool.sh", res.string() + "/core/tool.sh", true},
        {"missing.txt", "Resource not found: missing.txt", false},
        {"../outside.sh", "Resource not found: ../outside.sh", false},
        {"core/../readme.txt", "Resource not found: core/../readme.txt", false},
        {"readme.txt\0.bak"s, "Resource not found: readme.txt\0.bak"s, false},
        {(dir / "outside.sh").string(), "Resource not found: " + (dir / "outside.sh").string(), false},
    };
    // core/../readme.txt would end inside the resource folder and still is refused. The error
    // repeats the requested name unchanged, including its NUL.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = call("get_resource_path", nlohmann::json{{"resourceName", c.name}}.dump());
        if (c.ok) {
            EXPECT_EQ(value_of(r), c.answer);
        } else {
            EXPECT_EQ(error_of(r), c.answer);
        }
    }
    // The key must be spelled resourceName; the snake_case form counts as absent.
    EXPECT_EQ(error_of(call("get_resource_path", R"({"resource_name":"readme.txt"})")),
              "invalid args `resourceName` for command `get_resource_path`: "
              "command get_resource_path missing required key resourceName");
}

TEST_F(Resources, ListResources) {
    std::vector<std::string> names = value_of(call("list_resources", R"({"ignored":true})"));
    // The command promises no order here, so both sides are sorted before they are compared.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, names_in(res));
    // Shows that folders are listed along with files, and that the comparison above was not
    // between two empty lists.
    EXPECT_TRUE(std::count(names.begin(), names.end(), "core"));
    EXPECT_TRUE(std::count(names.begin(), names.end(), "readme.txt"));

    ::setenv("TOLVANY_RESOURCES", (dir / "missing").c_str(), 1);
    // A resource folder that doesn't exist gives an empty list; one that is a regular file gives
    // the bare system error, without a prefix.
    EXPECT_EQ(value_of(call("list_resources")), nlohmann::json::array());
    ::setenv("TOLVANY_RESOURCES", (res / "readme.txt").c_str(), 1);
    EXPECT_EQ(error_of(call("list_resources")), "Not a directory (os error 20)");
}

TEST_F(Resources, ExecuteTable) {
    struct Case {
        const char* name;
        std::string exe;
        // Rows without arguments spell out json::array(), because empty braces would make a JSON
        // null instead of an empty list.
        nlohmann::json args;
        bool ok;
        std::string answer;
    } cases[] = {
        {"arguments stay whole", "echo_args.sh", {"two words", "", "it's \"quoted\"", "$HOME;ls *"}, true,
         "[two words]\n[]\n[it's \"quoted\"]\n[$HOME;ls *]\n"},
        {"in a sub-folder", "core/tool.sh", nlohmann::json::array(), true, "tool in core\n"},
        {"standard input is empty", "read_stdin.sh", nlohmann::json::array(), true, "stdin ended\n"},
        {"output not UTF-8", "bad_utf8.sh", nlohmann::json::array(), true, "ok " FFFD FFFD " " FFFD " end\n"},
        {"non-zero exit, only stdout", "fail_stdout.sh", nlohmann::json::array(), false, ""},
        {"non-zero exit answers stderr", "fail_stderr.sh", nlohmann::json::array(), false, "something broke\n"},
        {"error output not UTF-8", "bad_utf8.sh", {"2"}, false, "err " FFFD FFFD "\n"},
        {"killed by a signal", "killed.sh", nlohmann::json::array(), false, "about to die\n"},
        {"missing", "nope.sh", nlohmann::json::array(), false, "Executable not found: nope.sh"},
        {"name cut short", "echo_args.sh\0x"s, nlohmann::json::array(), false,
         "Executable not found: echo_args.sh\0x"s},
        {"argument cut short", "echo_args.sh", {"a\0b"s}, false, "nul byte found in provided data"},
        {"climbs out", "../outside.sh", nlohmann::json::array(), false, "Executable not found: ../outside.sh"},
        {"absolute", (dir / "outside.sh").string(), nlohmann::json::array(), false,
         "Executable not found: " + (dir / "outside.sh").string()},
        {"not executable", "not_executable.sh", nlohmann::json::array(), false, "Permission denied (os error 13)"},
        {"a folder", "core", nlohmann::json::array(), false, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A zero exit status answers with standard output. Any other end, a signal included,
        // answers with standard error alone, which is why fail_stdout.sh gives an empty text.
        // Invalid bytes become U+FFFD in both streams.
        Reply r = run(c.exe, c.args);
        if (c.ok) {
            EXPECT_EQ(value_of(r), c.answer);
        } else {
            EXPECT_EQ(error_of(r), c.answer);
        }
    }
    // The error texts alone don't prove that the outside script stayed idle; the absent marker
    // does, for the relative and the absolute path.
    EXPECT_FALSE(fs::exists(marker));
}

TEST_F(Resources, ExecuteArgumentErrors) {
    // args has no default: a program without arguments still needs an empty list.
    EXPECT_EQ(error_of(call("execute_external_exe", R"({"exeName":"echo_args.sh"})")),
              "invalid args `args` for command `execute_external_exe`: "
              "command execute_external_exe missing required key args");
    EXPECT_EQ(error_of(call("execute_external_exe", R"({"exeName":"echo_args.sh","args":["a",1]})")),
              "invalid args `args` for command `execute_external_exe`: invalid type: integer `1`, expected a string");
    // A single string is refused rather than split at its blanks.
    EXPECT_EQ(error_of(call("execute_external_exe", R"({"exeName":"echo_args.sh","args":"a b"})")),
              "invalid args `args` for command `execute_external_exe`: "
              "invalid type: string \"a b\", expected a sequence");
}

// A program that fills its error stream before writing its output: both streams must be drained
// at once, or the call never ends.
TEST_F(Resources, ExecuteDrainsBothStreams) {
    // 3 MiB is 3145728 bytes, far more than the 64 KiB a Linux pipe holds by default, so the child
    // blocks as soon as one stream is left unread.
    const std::size_t n = 3 * 1024 * 1024;
    Reply r = run("flood.sh", {std::to_string(n)}, 90s);
    // Stops before a failed payload is parsed as JSON, and prints at most 200 bytes of what could
    // be megabytes.
    ASSERT_TRUE(r.ok) << r.payload.substr(0, 200);
    std::string out = nlohmann::json::parse(r.payload);
    EXPECT_EQ(out.size(), n);
    // Only the letter o may appear, so text from the error stream mixed into the output would be
    // found.
    EXPECT_EQ(out.find_first_not_of('o'), std::string::npos);
}

TEST_F(Resources, OverlappingRunsDoNotWaitForEachOther) {
    std::vector<std::thread> threads;
    std::vector<Reply> replies(4);
    // 200000 bytes also overfill a default pipe, so each child needs its output read while the
    // others run. Each thread writes only its own preallocated slot.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] { replies[i] = run("flood.sh", {"200000"}, 90s); });
    for (auto& t : threads) t.join();
    for (const auto& r : replies) {
        // ASSERT returns from the test at once, which is allowed here because all threads have
        // been joined.
        ASSERT_TRUE(r.ok) << r.payload.substr(0, 200);
        EXPECT_EQ(nlohmann::json::parse(r.payload).get<std::string>().size(), 200000u);
    }
}

TEST_F(Resources, ChildGetsNoOtherDescriptors) {
    int fd = ::open("/dev/null", O_RDONLY);  // inheritable on purpose, at the lowest free number
    ASSERT_GE(fd, 0);
    // dup2 never copies the close-on-exec flag, so 77 would be inherited unless the command closes
    // it. The number lies well above those a shell usually takes for itself.
    ASSERT_EQ(::dup2(fd, 77), 77);
    Reply r = run("fds.sh", nlohmann::json::array());
    ::close(77);
    ::close(fd);
    std::string listing = value_of(r);
    std::istringstream lines(listing);
    std::set<int> fds;
    // One descriptor number is expected per line; stoi throws on anything else and so fails the
    // test.
    for (std::string l; std::getline(lines, l);) fds.insert(std::stoi(l));
    EXPECT_TRUE(fds.count(0) && fds.count(1) && fds.count(2)) << listing;
    EXPECT_FALSE(fds.count(77)) << listing;
    // The shell keeps descriptors of its own from 10 up (its script, a saved input).
    if (fd < 10) {
        EXPECT_FALSE(fds.count(fd)) << listing;
    }
}

}  // namespace
}  // namespace tolvany::test
