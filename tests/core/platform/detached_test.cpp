// The detached start and the command-line reader, on real processes.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "platform/procfs.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

namespace fs = std::filesystem;

// The command line, which reads empty for a moment while the program is being executed.
Result<std::vector<std::string>> cmdline_of(pid_t pid) {
    auto read = platform::read_cmdline(pid);
    for (int i = 0; i < 500 && read.ok() && read->empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        read = platform::read_cmdline(pid);
    }
    return read;
}

TEST(Detached, LivesOnItsOwnWithNothingOfOurs) {
    test::TempDir dir;
    // A descriptor of ours without close-on-exec: the started program must not hold it.
    int leak = ::open((dir / "ours").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(leak, 0);

    auto pid = platform::start_detached({"/bin/sleep", "30"});
    ASSERT_TRUE(pid.ok()) << pid.error();
    ::close(leak);

    EXPECT_TRUE(test::process_running(*pid));
    EXPECT_NE(test::proc_stat_field(*pid, 2), ::getpid()) << "started as our child";   // ppid
    // A new session (led by the intermediate process, so the program can never gain a terminal).
    EXPECT_NE(test::proc_stat_field(*pid, 4), ::getsid(0)) << "still in our session";
    EXPECT_EQ(test::proc_stat_field(*pid, 4), test::proc_stat_field(*pid, 3)) << "not in the new session's process group";

    std::vector<std::string> fds;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(*pid) + "/fd")) {
        fds.push_back(e.path().filename().string());
        EXPECT_EQ(fs::read_symlink(e.path()), "/dev/null") << "descriptor " << e.path().filename();
    }
    std::sort(fds.begin(), fds.end());
    EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));

    // The intermediate process was reaped: nothing of ours is left to wait for.
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);

    auto argv = cmdline_of(*pid);
    ASSERT_TRUE(argv.ok()) << argv.error();
    EXPECT_EQ(*argv, (std::vector<std::string>{"/bin/sleep", "30"}));

    ::kill(*pid, SIGKILL);
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         test::process_running(*pid) && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(test::process_running(*pid));
}

TEST(Detached, StartFailuresAreTheSystemsText) {
    test::TempDir dir;
    auto write = [&](const char* name, const char* text, std::filesystem::perms mode) {
        auto path = dir / name;
        std::ofstream(path) << text;
        std::filesystem::permissions(path, mode);
        return path.string();
    };
    auto plain = write("plain", "data", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto garbage = write("garbage", "\x01\x02 not a program", std::filesystem::perms::owner_all);
    struct Case {
        std::vector<std::string> argv;
        std::string error;
    } cases[] = {
        {{"/nonexistent/browser"}, "No such file or directory (os error 2)"},
        {{plain}, "Permission denied (os error 13)"},
        {{garbage}, "Exec format error (os error 8)"},
        {{"/bin/sleep", std::string("1\0x", 3)}, "nul byte found in provided data"},
    };
    for (const auto& c : cases) {
        auto pid = platform::start_detached(c.argv);
        ASSERT_FALSE(pid.ok()) << c.argv[0];
        EXPECT_EQ(pid.error(), c.error);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a failed start left a child behind";
}

TEST(Cmdline, ArgumentsWithBlanksAndEmptyOnes) {
    const std::vector<std::string> argv = {"/bin/sh", "-c", "sleep 30; :", "", "--user-data-dir=/a b/c"};
    auto pid = platform::start_detached(argv);
    ASSERT_TRUE(pid.ok()) << pid.error();
    auto read = cmdline_of(*pid);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(*read, argv);
    ::kill(*pid, SIGKILL);  // its sleep ends by itself

    auto gone = platform::read_cmdline(999999999);
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "No such file or directory (os error 2)");
}

}  // namespace
}  // namespace tolvany
