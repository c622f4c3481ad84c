// The byte commands with a 5 MB file, core side: argument decoding, the file work and the reply
// text, through the real dispatcher (the web view's share is measured with the real program).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "core/reply.hpp"
#include "testkit.hpp"

namespace {

constexpr std::size_t kSize = 5 * 1024 * 1024;

// The fixed seed gives the same bytes in each call and each run, so the lengths of the JSON texts
// can be compared between runs.
std::vector<std::uint8_t> clip() {
    std::vector<std::uint8_t> b(kSize);
    std::mt19937 rng(42);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

void BM_read_audio_file(benchmark::State& state) {
    tolvany::test::TempDir dir;
    auto path = dir / "clip.mp3";
    auto bytes = clip();
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before the first timed call.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    std::string args = "{\"path\":\"" + path.string() + "\"}";
    std::size_t reply_size = 0;
    for (auto _ : state) {
        auto r = tolvany::test::call("read_audio_file", args);
        // SkipWithError does not leave the loop body: the rest of this pass still runs, and the
        // loop ends at its next check.
        if (!r.ok) state.SkipWithError(r.payload.c_str());
        reply_size = r.payload.size();
        benchmark::DoNotOptimize(r);
    }
    // Throughput counts the 5242880 raw bytes of the file, not the longer JSON text, so reading
    // and writing are on the same scale.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["reply_MB"] = static_cast<double>(reply_size) / 1e6;
}
BENCHMARK(BM_read_audio_file)->Unit(benchmark::kMillisecond);

void BM_write_file_bytes(benchmark::State& state) {
    tolvany::test::TempDir dir;
    auto path = dir / "out.mp3";
    // Encoding the clip happens once, outside the loop, so the figure has the command taking in
    // the text but not the making of it.
    std::string args = "{\"path\":\"" + path.string() + "\",\"content\":" + tolvany::bytes_to_json(clip()) + "}";
    for (auto _ : state) {
        auto r = tolvany::test::call("write_file_bytes", args);
        if (!r.ok) state.SkipWithError(r.payload.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
    state.counters["args_MB"] = static_cast<double>(args.size()) / 1e6;
}
BENCHMARK(BM_write_file_bytes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
