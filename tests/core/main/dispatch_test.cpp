// Dispatch: exact-name matching, unknown names, the one-reply rule, and the elastic task pool.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/runtime.hpp"
#include "main/commands.hpp"
#include "platform/sys_error.hpp"
#include "testkit.hpp"

namespace tolvany {
namespace {

TEST(DispatchTest, EveryTableNameMatchesItselfOnly) {
    for (const auto& e : command_entries()) {
        std::string n(e.name);
        // The address is compared, so the lookup has to return the table's own entry and not a
        // copy.
        EXPECT_EQ(find_command(n), &e) << n;
        std::string upper = n;
        upper[0] = static_cast<char>(std::toupper(upper[0]));
        std::string last = n;
        // Flipping bit 0x20 changes the case of an ASCII letter, for example e (0x65) to E (0x45).
        last.back() = static_cast<char>(last.back() ^ 0x20);
        // One character more or less must not match either. Two commands whose names differ by
        // just a final character, such as a trailing "x", would therefore fail this test.
        for (const std::string& v : {upper, last, n + " ", " " + n, n.substr(0, n.size() - 1), n + "x"})
            EXPECT_EQ(find_command(v), nullptr) << "'" << v << "'";
    }
}

TEST(DispatchTest, UnknownNamesAreRefusedWithTheNameAsReceived) {
    for (const char* name : {"", "Read_file", "read_file ", "read", "READ_AUDIO_FILE", "no_such_command_at_all_here_x",
                             "a_name_far_longer_than_any_command_name_in_the_table"}) {
        Reply r = test::call(name, "{}");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.payload, std::string("command ") + name + " not found");
    }
    // The empty name is still put into the text, which leaves two spaces in a row.
    EXPECT_EQ(test::call("", "{}").payload, "command  not found");
}

TEST(DispatchTest, CallIsAnsweredOnce) {
    struct Counting : ReplySink {
        std::atomic<int> n{0};
        void deliver(Reply) override { ++n; }
    };
    auto sink = std::make_shared<Counting>();
    Call c;
    c.cmd = "nope";
    c.sink = sink;
    // The first reply reaches the sink. The second is dropped without an error, even though it
    // differs from the first.
    c.reply(Reply::null());
    c.reply(Reply::error("again"));
    EXPECT_EQ(sink->n.load(), 1);
}

TEST(DispatchTest, MainThreadCommandsAnswerInsideTheDispatchStepOthersOnTheirOwnTask) {
    struct Recording : ReplySink {
        std::mutex mu;
        std::condition_variable cv;
        std::optional<Reply> reply;
        std::thread::id thread;
        void deliver(Reply r) override {
            std::lock_guard lock(mu);
            thread = std::this_thread::get_id();
            reply = std::move(r);
            cv.notify_all();
        }
    };
    // With empty arguments each known command fails on its missing path, so its handler runs and
    // answers without needing a file.
    struct {
        const char* cmd;
        bool inside;
        const char* reply;
    } cases[] = {
        {"read_audio_file", true,
         "invalid args `path` for command `read_audio_file`: command read_audio_file missing required key path"},
        {"read_file", false, "invalid args `path` for command `read_file`: command read_file missing required key path"},
        {"nope", true, "command nope not found"},
    };
    for (const auto& c : cases) {
        auto sink = std::make_shared<Recording>();
        Call call;
        call.cmd = c.cmd;
        call.args = RawObject::empty();
        call.sink = sink;
        invoke_handler(std::move(call));
        // The lock is taken before the reply is looked at, since a task on another thread may be
        // writing it at that moment.
        std::unique_lock lock(sink->mu);
        // Noted before the wait, because afterwards a reply is there in either case.
        bool answered_inside = sink->reply.has_value();
        ASSERT_TRUE(sink->cv.wait_for(lock, std::chrono::seconds(10), [&] { return sink->reply.has_value(); })) << c.cmd;
        if (c.inside) EXPECT_TRUE(answered_inside) << c.cmd;  // a task may answer at any time
        // The thread that delivered the reply is the firm check in both directions: it must be
        // this one for an inside answer and a different one for a task.
        EXPECT_EQ(sink->thread == std::this_thread::get_id(), c.inside) << c.cmd;
        EXPECT_FALSE(sink->reply->ok);
        EXPECT_EQ(sink->reply->payload, c.reply);
    }
}

TEST(RuntimeTest, BlockingTasksNeverWaitBehindEachOther) {
    // 64 tasks that each block until all 64 have started: a fixed pool would never finish.
    constexpr int kTasks = 64;
    std::mutex mu;
    std::condition_variable cv;
    int started = 0, done = 0;
    // First leave some idle threads behind, so that the posts below meet idle threads too.
    std::atomic<int> warm{0};
    // Waits up to 500 times 2 ms, about a second, for these eight to finish; the further 50 ms
    // give their threads time to become idle.
    for (int i = 0; i < 8; ++i) rt::spawn_blocking([&] { ++warm; });
    for (int i = 0; i < 500 && warm < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (int i = 0; i < kTasks; ++i) {
        rt::spawn_blocking([&] {
            std::unique_lock lock(mu);
            ++started;
            cv.notify_all();
            // Waiting releases the mutex, which lets the next task count itself in; the 64th makes
            // the condition true for all.
            cv.wait(lock, [&] { return started == kTasks; });
            ++done;
            // Notified while the lock is held, so the test cannot wake, return and destroy the
            // condition variable in between.
            cv.notify_all();
        });
    }
    // The tasks use this function's locals by reference, so it has to stay here until all of them
    // are done.
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return done == kTasks; }));
}

TEST(SysErrorTest, FormIsMessageThenOsErrorCode) {
    EXPECT_EQ(platform::sys_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(platform::sys_error_text(EACCES), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace tolvany
