// Long-lived children: no leaked descriptors, output drained for the whole life, groups ended,
// reaping that leaves the program's other children alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "peers.hpp"
#include "platform/procfs.hpp"

extern char** environ;

namespace tolvany::test {
namespace {

std::vector<platform::ProcessInfo> procs() {
    auto r = platform::list_processes();
    return r.ok() ? std::move(r).value() : std::vector<platform::ProcessInfo>{};
}

using platform::Child;

bool running(pid_t pid) {
    for (const auto& p : procs())
        if (p.pid == pid) return true;
    return false;
}

TEST(Child, InheritsNoDescriptorOfOurs) {
    // Deliberately without O_CLOEXEC, as a library or another thread might leave them.
    int leaky = ::open("/dev/null", O_RDONLY);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    std::string check;
    for (int fd : {leaky, pipe_fds[0], pipe_fds[1]})
        check += "[ -e /proc/$$/fd/" + std::to_string(fd) + " ] && echo leaked " + std::to_string(fd) + "; ";
    auto c = spawn({"/bin/sh", "-c", check + "echo done"});
    std::vector<std::string> out;
    std::string line;
    while (c->next_line(line, std::chrono::seconds(60)) == Child::Line::line) out.push_back(line);
    for (int fd : {leaky, pipe_fds[0], pipe_fds[1]}) ::close(fd);
    EXPECT_EQ(out, (std::vector<std::string>{"done"}));
    c->wait();
}

TEST(Child, OutputIsDrainedAfterLinesAreNoLongerKept) {
    // Far more than a pipe holds, on both streams: a child whose output were not read would block,
    // and one whose pipe were closed would die of SIGPIPE.
    auto c = spawn({"/bin/sh", "-c",
                    "echo ready; i=0; while [ $i -lt 3000 ]; do echo \"line $i of a long output\"; "
                    "echo \"err $i\" >&2; i=$((i+1)); done; exit 7"});
    std::string line;
    ASSERT_EQ(c->next_line(line, std::chrono::seconds(60)), Child::Line::line);
    EXPECT_EQ(line, "ready");
    c->stop_line_capture();
    int status = c->wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    EXPECT_TRUE(c->finished());
    EXPECT_EQ(c->next_line(line, std::chrono::milliseconds(10)), Child::Line::closed);
}

TEST(Child, LastLineWithoutBreakAndStartFailure) {
    auto c = spawn({"/usr/bin/printf", "a\nb"});
    std::string line;
    ASSERT_EQ(c->next_line(line, std::chrono::seconds(60)), Child::Line::line);
    EXPECT_EQ(line, "a");
    ASSERT_EQ(c->next_line(line, std::chrono::seconds(60)), Child::Line::line);
    EXPECT_EQ(line, "b");
    EXPECT_EQ(c->next_line(line, std::chrono::seconds(60)), Child::Line::closed);

    auto missing = Child::start({"/nonexistent/program"});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

TEST(Child, StoppingEndsTheWholeGroup) {
    auto c = spawn({"/bin/sh", "-c", "sleep 300 & echo $!; wait"});
    std::string line;
    ASSERT_EQ(c->next_line(line, std::chrono::seconds(60)), Child::Line::line);
    pid_t grandchild = std::stoi(line);
    pid_t pid = c->pid();
    EXPECT_FALSE(c->exited());
    EXPECT_TRUE(running(grandchild));
    c.reset();  // terminate and wait
    EXPECT_FALSE(running(pid));
    EXPECT_FALSE(running(grandchild));
}

TEST(Child, ReapsOnlyItsOwnPid) {
    // A child of the program that the Child class knows nothing about.
    pid_t other = -1;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("sleep 0.3; exit 5"), nullptr};
    ASSERT_EQ(::posix_spawn(&other, "/bin/sh", nullptr, nullptr, argv, environ), 0);
    for (int i = 0; i < 5; ++i) {
        auto c = spawn({"/bin/true"});
        c->wait();
    }
    int st = 0;
    ASSERT_EQ(::waitpid(other, &st, 0), other);
    EXPECT_EQ(WEXITSTATUS(st), 5);
}

TEST(Child, TreeKillWaitsUntilEveryoneIsGone) {
    auto c = spawn({"/bin/sh", "-c", "sh -c 'sleep 300 & sleep 300' & sleep 300 & wait"});
    std::vector<pid_t> tree;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {  // the shells fork at their own pace on a loaded machine
        if (!tree.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        tree = {c->pid()};
        auto all = procs();
        for (std::size_t i = 0; i < tree.size(); ++i)
            for (const auto& p : all)
                if (p.ppid == tree[i]) tree.push_back(p.pid);
    } while (tree.size() < 5 && std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(tree.size(), 5u);  // sh, inner sh, three sleeps
    EXPECT_EQ(platform::kill_process_tree(c->pid()), 5u);
    for (pid_t pid : tree) EXPECT_FALSE(running(pid)) << pid;
    EXPECT_EQ(platform::kill_process_tree(c->pid()), 0u);
}

}  // namespace
}  // namespace tolvany::test
