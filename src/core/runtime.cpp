#include "core/runtime.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace tolvany::rt {
namespace {

void run_guarded(const std::function<void()>& fn) noexcept {
    try {
        fn();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "task failed\n");
    }
}

// The pools live until the process ends: tasks still running at exit are dropped, never joined.
boost::asio::thread_pool& workers() {
    static auto* pool = new boost::asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
    return *pool;
}

// A pool that grows a thread whenever no idle one is waiting, so blocking work never queues
// behind other blocking work. Idle threads leave after a while.
class ElasticPool {
public:
    void post(std::function<void()> fn) {
        std::unique_lock lock(mu_);
        jobs_.push_back(std::move(fn));
        // An idle thread counts as taken once woken, until it has picked a job: compare with the
        // jobs still waiting, so that posts in quick succession each get a thread of their own.
        if (jobs_.size() <= static_cast<std::size_t>(idle_)) {
            cv_.notify_one();
            return;
        }
        ++threads_;
        lock.unlock();
        std::thread([this] { loop(); }).detach();
    }

private:
    void loop() {
        std::unique_lock lock(mu_);
        for (;;) {
            if (jobs_.empty()) {
                ++idle_;
                bool got = cv_.wait_for(lock, std::chrono::seconds(30), [this] { return !jobs_.empty(); });
                --idle_;
                if (!got) {
                    --threads_;
                    return;
                }
            }
            auto fn = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            run_guarded(fn);
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> jobs_;
    int idle_ = 0;
    int threads_ = 0;
};

ElasticPool& blocking() {
    static auto* pool = new ElasticPool();
    return *pool;
}

}  // namespace

void spawn(std::function<void()> fn) {
    boost::asio::post(workers(), [fn = std::move(fn)] { run_guarded(fn); });
}

void spawn_blocking(std::function<void()> fn) { blocking().post(std::move(fn)); }

void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn) {
    auto timer = std::make_shared<boost::asio::steady_timer>(workers().get_executor(), delay);
    timer->async_wait([timer, fn = std::move(fn)](const boost::system::error_code& ec) {
        if (!ec) run_guarded(fn);
    });
}

}  // namespace tolvany::rt
