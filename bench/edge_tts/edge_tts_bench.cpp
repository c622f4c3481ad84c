// run_edge_tts against the local read-aloud peer, and node-edge-tts against the same peer.
//   edge_tts_bench [--warmup W] [--single N] [--rounds R] [--concurrent C] [--delay MS] [--workers P]
//                  [--balance shared|rr]
// Besides the times it prints both sides' CPU time per call, how the peer's processes shared the
// connections, and the floor that the processors' number sets to a concurrent batch.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/call.hpp"
#include "core/raw_json.hpp"
#include "core/settings.hpp"
#include "main/commands.hpp"
#include "peer.hpp"
#include "testkit.hpp"

using namespace tolvany;
using namespace tolvany::test::edge_tts;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Counts the replies of a batch of calls posted at once, as the page posts them: from one thread,
// without waiting for each.
class Batch {
public:
    explicit Batch(int n) : left_(n) {}
    void done(bool ok) {
        std::lock_guard lock(mu_);
        failures_ += !ok;
        if (--left_ == 0) cv_.notify_all();
    }
    int wait() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return left_ == 0; });
        return failures_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int left_;
    int failures_ = 0;
};

class BatchSink final : public ReplySink {
public:
    explicit BatchSink(Batch& b) : batch_(b) {}
    void deliver(Reply r) override { batch_.done(r.ok); }

private:
    Batch& batch_;
};

// Every call writes a new file, as the node-edge-tts driver does: replacing a file by rename
// makes ext4 flush it first, which is not what is measured.
void post_line(const std::filesystem::path& dir, Batch& batch) {
    static int n = 0;
    nlohmann::json args = {{"text", "Welcome to the live room."},
                           {"outputfile", (dir / ("line-" + std::to_string(n++) + ".mp3")).string()},
                           {"voice", "zh-CN-XiaoyiNeural"},
                           {"rate", "+0%"},
                           {"volume", "+0%"}};
    Call c;
    c.cmd = "run_edge_tts";
    c.args = *RawObject::parse(args.dump());
    c.sink = std::make_shared<BatchSink>(batch);
    invoke_handler(std::move(c));
}

// Posts n calls at once and waits for all replies; the number of failed calls.
int lines(const std::filesystem::path& dir, int n) {
    Batch batch(n);
    for (int i = 0; i < n; ++i) post_line(dir, batch);
    return batch.wait();
}

// How the peer's processes shared the connections between two of their reports.
struct Spread {
    int fewest = 0, most = 0;
    double cpu_per_connection = 0;
};

Spread spread(const std::vector<nlohmann::json>& before, const std::vector<nlohmann::json>& after) {
    Spread s;
    int total = 0;
    double cpu = 0;
    bool first = true;
    for (const auto& a : after) {
        int conns = a.value("connections", 0);
        double ms = a.value("cpu_ms", 0.0);
        for (const auto& b : before)
            if (b.value("pid", 0) == a.value("pid", 0)) {
                conns -= b.value("connections", 0);
                ms -= b.value("cpu_ms", 0.0);
            }
        s.fewest = first ? conns : std::min(s.fewest, conns);
        s.most = first ? conns : std::max(s.most, conns);
        first = false;
        total += conns;
        cpu += ms;
    }
    s.cpu_per_connection = total ? cpu / total : 0;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    int single = 30, rounds = 10, concurrent = 20, warmup = 200;
    std::string delay = "0", workers = "8", balance = "shared";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--single")) single = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--concurrent")) concurrent = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--warmup")) warmup = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--delay")) delay = argv[i + 1];
        if (!std::strcmp(argv[i], "--workers")) workers = argv[i + 1];
        if (!std::strcmp(argv[i], "--balance")) balance = argv[i + 1];
    }
    // Eight peer processes (--workers), sharing their ticket keys, so that the peer is not what
    // limits concurrent clients: they accept from one shared socket, or with --balance rr the
    // peer's first process hands the connections out in turn; --quiet spares both clients the
    // peer's event lines; --delay gives the peer a synthesis time before the audio, as the real
    // service has.
    Peer peer("ok", {"--allow-foreign", "--quiet", "--workers", workers, "--balance", balance, "--delay", delay});
    const std::size_t processes = static_cast<std::size_t>(std::max(1, std::atoi(workers.c_str())));
    load_settings_for_test(peer.settings().dump());
    tolvany::test::TempDir dir;

    // The command's progress lines go to /dev/null while it is measured.
    std::fflush(stdout);
    int saved = ::dup(1);
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);

    // Warm-up, sequential and concurrent: the peer's workers compile their hot code only after
    // some connections each, and the measurement is of the clients.
    int failures = 0;
    int calls_made = 0;
    auto round = [&] {
        failures += lines(dir.path(), concurrent);
        calls_made += concurrent;
    };
    for (int i = 0; i < warmup; ++i, ++calls_made) failures += lines(dir.path(), 1);
    for (int i = 0; i < warmup / concurrent; ++i) round();

    struct rusage ru0 {
    }, ru1{};
    ::getrusage(RUSAGE_SELF, &ru0);
    std::vector<double> one;
    for (int i = 0; i < single; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        failures += lines(dir.path(), 1);
        one.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        ++calls_made;
    }
    ::getrusage(RUSAGE_SELF, &ru1);
    auto cpu_ms = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
    };
    const double cpu_per_line = single > 0 ? (cpu_ms(ru1) - cpu_ms(ru0)) / single : 0;
    std::vector<double> many;
    const auto peer_before = peer.stats(processes);
    ::getrusage(RUSAGE_SELF, &ru0);
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        round();
        many.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
    ::getrusage(RUSAGE_SELF, &ru1);
    const auto peer_ours = peer.stats(processes);
    const double cpu_per_concurrent_line = rounds > 0 ? (cpu_ms(ru1) - cpu_ms(ru0)) / (rounds * concurrent) : 0;
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);

    auto node =
        run_program({"node", (peers_dir() / "foreign_client.js").string(), "--port", std::to_string(peer.port()),
                     "--out", dir.str(), "--warmup", std::to_string(warmup), "--single", std::to_string(single),
                     "--concurrent", std::to_string(concurrent), "--rounds", std::to_string(rounds)});
    const auto peer_node = peer.stats(processes);
    auto nj = nlohmann::json::parse(node.out, nullptr, false);
    if (node.exit_code != 0 || nj.is_discarded()) {
        std::fprintf(stderr, "node-edge-tts driver failed:\n%s\n", node.out.c_str());
        return 1;
    }
    const double our_one = median(one), our_many = median(many);
    const double node_one = median(nj["single"].get<std::vector<double>>());
    const double node_many = median(nj["concurrent"].get<std::vector<double>>());
    std::printf(
        "read-aloud synthesis against the local peer (%ju-byte mp3 in 4096-byte chunks, %s ms synthesis "
        "delay; medians)\n",
        static_cast<std::uintmax_t>(std::filesystem::file_size(peer_files().audio)), delay.c_str());
    std::printf("%-28s %14s %14s\n", "", "run_edge_tts", "node-edge-tts");
    std::printf("%-28s %11.2f ms %11.2f ms\n", "one line", our_one, node_one);
    std::printf("%-28s %11.2f ms %11.2f ms\n", (std::to_string(concurrent) + " concurrent lines").c_str(), our_many,
                node_many);
    std::printf("%-28s %14.2f %14.2f\n", (std::to_string(concurrent) + " concurrent / one").c_str(), our_many / our_one,
                node_many / node_one);
    std::printf("%-28s %11.2f ms\n", "run_edge_tts CPU per line", cpu_per_line);
    std::printf("%-28s %11.2f ms\n", "  the same, when concurrent", cpu_per_concurrent_line);
    const Spread ours = spread(peer_before, peer_ours), theirs = spread(peer_ours, peer_node);
    std::printf("%-28s %11.2f ms %11.2f ms\n", "peer CPU per connection", ours.cpu_per_connection,
                theirs.cpu_per_connection);
    std::printf("%-28s %8d..%-5d %8d..%-5d\n", "connections per peer process", ours.fewest, ours.most, theirs.fewest,
                theirs.most);
    // Client and peer share this machine's processors: a batch cannot end before their CPU time,
    // spread over every processor, has been spent.
    const unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
    const double floor_ms = concurrent * (cpu_per_concurrent_line + ours.cpu_per_connection) / cpus;
    std::printf("%-28s %11.2f ms (%.2fx one line; %u processors)\n",
                (std::to_string(concurrent) + " concurrent, CPU floor").c_str(), floor_ms, floor_ms / our_one, cpus);
    std::printf("(peer: %zu processes, --balance %s; the first column's peer figures are of the %d concurrent rounds, "
                "the second's of the whole node-edge-tts run)\n",
                processes, balance.c_str(), rounds);
    std::printf("failed calls: %d (of %d)\n", failures, calls_made);
    return failures ? 1 : 0;
}
