// bytes_codec_bench encode|decode [MB]: one direction of the byte-list codec over a random
// buffer; prints {"direction", "bytes", "json_bytes", "ms", "peak_extra_bytes"} as JSON.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "core/reply.hpp"

namespace {

// Peak resident memory of this process in kB, as Linux counts it since the last reset; 0 if the
// line is not found. std::stol skips the blanks after the label and stops before the unit.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    long hwm = 0;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
    return hwm;
}

// Writing 5 here makes Linux lower the peak to the present resident size. Without it, a round
// would inherit the peak of the setup or of an earlier round. The temporary stream closes at the
// end of the statement, so the reset is done on return.
void reset_hwm() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    bool encode = argc > 1 && std::strcmp(argv[1], "encode") == 0;
    double mb = argc > 2 ? std::atof(argv[2]) : 5.0;
    std::size_t n = static_cast<std::size_t>(mb * 1024 * 1024);
    std::vector<std::uint8_t> data(n);
    std::mt19937 rng(42);
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Made before the clock starts: it is the input when decoding and gives the expected length
    // when encoding.
    std::string text = tolvany::bytes_to_json(data);
    const int rounds = 10;
    double best = 1e18;
    long extra = 0;
    for (int r = 0; r < rounds; ++r) {
        reset_hwm();
        long base = rss_kb();
        auto t0 = std::chrono::steady_clock::now();
        if (encode) {
            std::string out = tolvany::bytes_to_json(data);
            if (out.size() != text.size()) return 1;
        } else {
            std::vector<std::uint8_t> back;
            std::string why;
            if (!tolvany::bytes_from_json(text, back, why) || back.size() != n) return 1;
        }
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
        // Keeps the largest growth of the rounds, in bytes: 20480 kB over the base is 20971520.
        extra = std::max(extra, (rss_kb() - base) * 1024);
    }
    std::printf("{\"impl\":\"core\",\"direction\":\"%s\",\"bytes\":%zu,\"json_bytes\":%zu,\"ms\":%.2f,\"peak_extra_bytes\":%ld}\n",
                encode ? "encode" : "decode", n, text.size(), best, extra);
    return 0;
}
