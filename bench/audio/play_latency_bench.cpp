// audio_play_latency_bench MP3 [RUNS]: plays the tone and MP3 (a file with sharp edges) with
// play_output_device on the default sink while recording its monitor, and prints, per kind, the
// time from the call to the first non-silent sample on the monitor and from the last non-silent
// sample to the reply (median and worst of RUNS). Needs PULSE_SERVER naming a server whose default
// sink is a null sink (run.sh starts one).
#include <pulse/error.h>
#include <pulse/simple.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command/audio/playback.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr unsigned kRate = 48000;
constexpr float kLoud = 0.02f;

struct Heard {
    std::optional<Clock::time_point> first, last;
};

// Records the default sink's monitor in 5 ms reads; each sample's time is its read's time minus the
// samples after it. The monitor's own delivery delay d is not subtracted (the server's latency report
// for a null-sink monitor is not usable): it counts against the first figure and for the second, so
// the true tail figure is at most the printed one plus d, and d is at most the first figure.
class Recorder {
public:
    Recorder() {
        pa_sample_spec format{PA_SAMPLE_FLOAT32LE, kRate, 1};
        pa_buffer_attr attr{static_cast<uint32_t>(-1), static_cast<uint32_t>(-1), static_cast<uint32_t>(-1),
                            static_cast<uint32_t>(-1), 4 * kRate / 1000};
        int err = 0;
        s_ = pa_simple_new(nullptr, "latency-bench", PA_STREAM_RECORD, "@DEFAULT_MONITOR@", "monitor", &format, nullptr,
                           &attr, &err);
        if (!s_) {
            std::fprintf(stderr, "record: %s\n", pa_strerror(err));
            std::exit(1);
        }
        thread_ = std::thread([this] { run(); });
        while (!started_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~Recorder() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        pa_simple_free(s_);
    }
    Heard heard() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        return heard_;
    }

private:
    void run() {
        std::vector<float> buf(kRate / 200);
        while (!stop_) {
            int err = 0;
            if (pa_simple_read(s_, buf.data(), buf.size() * 4, &err) < 0) break;
            auto now = Clock::now();
            started_ = true;
            for (std::size_t i = 0; i < buf.size(); ++i) {
                if (std::fabs(buf[i]) <= kLoud) continue;
                auto at = now - std::chrono::microseconds((buf.size() - i) * 1000000ull / kRate);
                if (!heard_.first) heard_.first = at;
                heard_.last = at;
            }
        }
    }

    pa_simple* s_ = nullptr;
    std::thread thread_;
    std::atomic<bool> started_{false}, stop_{false};
    Heard heard_;
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(const char* what, std::vector<double> start, std::vector<double> end) {
    std::sort(start.begin(), start.end());
    std::sort(end.begin(), end.end());
    std::printf("%s: call -> first sound: median %.1f ms, worst %.1f ms; last sound -> reply: median %.1f ms, worst %.1f ms\n",
                what, start[start.size() / 2], start.back(), end[end.size() / 2], end.back());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: audio_play_latency_bench MP3 [RUNS]\n");
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    auto& out = tolvany::platform::audio::system_output();
    for (auto path : {std::optional<std::string>(), std::optional<std::string>(argv[1])}) {
        std::vector<double> start, end;
        for (int i = 0; i < runs; ++i) {
            Recorder rec;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            auto t0 = Clock::now();
            auto r = tolvany::audio::play_output_device(out, std::nullopt, path);
            auto t1 = Clock::now();
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            auto h = rec.heard();
            if (!r || !h.first) {
                std::fprintf(stderr, "run %d: %s\n", i, r ? "nothing heard" : r.error().c_str());
                return 1;
            }
            start.push_back(ms(*h.first - t0));
            end.push_back(ms(t1 - *h.last));
        }
        report(path ? "mp3 file" : "test tone", start, end);
    }
    return 0;
}
