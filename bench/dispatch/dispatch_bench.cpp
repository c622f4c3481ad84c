// Command-name matching: every table name, unknown names of a known length, and lengths no name has.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "main/commands.hpp"

namespace {

std::vector<std::string> names(int variant) {
    std::vector<std::string> out;
    for (const auto& e : tolvany::command_entries()) {
        std::string n(e.name);
        if (variant == 1) n.back() = '#';          // same length, no match
        if (variant == 2) n += "_no_such_suffix";  // a length no name has (mostly)
        out.push_back(n);
    }
    return out;
}

void BM_match(benchmark::State& state) {
    auto list = names(static_cast<int>(state.range(0)));
    std::size_t i = 0;
    for (auto _ : state) {
        const auto& n = list[i++ % list.size()];
        benchmark::DoNotOptimize(tolvany::find_command(n));
    }
    state.SetLabel(state.range(0) == 0 ? "known" : state.range(0) == 1 ? "unknown, same length" : "unknown length");
}
BENCHMARK(BM_match)->Arg(0)->Arg(1)->Arg(2);

}  // namespace

BENCHMARK_MAIN();
