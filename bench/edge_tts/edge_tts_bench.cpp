// run_edge_tts against the local read-aloud peer, and node-edge-tts against the same peer.
//   edge_tts_bench [--warmup W] [--single N] [--rounds R] [--concurrent C] [--delay MS]
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "main/settings.hpp"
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

bool synth(const std::filesystem::path& out) {
    nlohmann::json args = {{"text", "Welcome to the live room."},
                           {"outputfile", out.string()},
                           {"voice", "zh-CN-XiaoyiNeural"},
                           {"rate", "+0%"},
                           {"volume", "+0%"}};
    return tolvany::test::call("run_edge_tts", args.dump()).ok;
}

}  // namespace

int main(int argc, char** argv) {
    int single = 30, rounds = 10, concurrent = 20, warmup = 200;
    std::string delay = "0";
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--single")) single = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--rounds")) rounds = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--concurrent")) concurrent = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--warmup")) warmup = std::atoi(argv[i + 1]);
        if (!std::strcmp(argv[i], "--delay")) delay = argv[i + 1];
    }
    // Eight peer processes, so that the peer is not what limits concurrent clients; --delay gives
    // the peer a synthesis time before the audio, as the real service has.
    Peer peer("ok", {"--allow-foreign", "--workers", "8", "--delay", delay});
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
        std::vector<std::future<bool>> calls;
        for (int i = 0; i < concurrent; ++i)
            calls.push_back(
                std::async(std::launch::async, [&, i] { return synth(dir / ("c" + std::to_string(i) + ".mp3")); }));
        for (auto& c : calls) failures += !c.get();
        calls_made += concurrent;
    };
    for (int i = 0; i < warmup; ++i, ++calls_made) failures += !synth(dir / "warm.mp3");
    for (int i = 0; i < warmup / concurrent; ++i) round();

    struct rusage ru0 {
    }, ru1{};
    ::getrusage(RUSAGE_SELF, &ru0);
    std::vector<double> one;
    for (int i = 0; i < single; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        failures += !synth(dir / "one.mp3");
        one.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
        ++calls_made;
    }
    ::getrusage(RUSAGE_SELF, &ru1);
    auto cpu_ms = [](const struct rusage& r) {
        return (r.ru_utime.tv_sec + r.ru_stime.tv_sec) * 1e3 + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e3;
    };
    const double cpu_per_line = single > 0 ? (cpu_ms(ru1) - cpu_ms(ru0)) / single : 0;
    std::vector<double> many;
    for (int r = 0; r < rounds; ++r) {
        auto t0 = std::chrono::steady_clock::now();
        round();
        many.push_back(Ms(std::chrono::steady_clock::now() - t0).count());
    }
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);

    auto node =
        run_program({"node", (peers_dir() / "foreign_client.js").string(), "--port", std::to_string(peer.port()),
                     "--out", dir.str(), "--warmup", std::to_string(warmup), "--single", std::to_string(single),
                     "--concurrent", std::to_string(concurrent), "--rounds", std::to_string(rounds)});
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
    std::printf("failed calls: %d (of %d)\n", failures, calls_made);
    return failures ? 1 : 0;
}
