// audio_play_latency_bench MP3 [RUNS [LONG_MP3]]: plays the tone and MP3 (a file with sharp edges)
// with play_output_device on the default sink while recording its monitor, and prints, per kind, the
// time from the call to the first non-silent sample on the monitor and from the last non-silent
// sample to the reply (median and worst of RUNS); the same for Debian's `mpg123 -o pulse` playing
// MP3 (from its start to its exit). With LONG_MP3 (a file longer than the 60 s cap): the first sound
// of one play of it, by the call and by mpg123, and the peak memory of each (the call's growth of
// this process's resident high-water mark over its size before the call; mpg123's maximum resident size). Needs PULSE_SERVER naming
// a server whose default sink is a null sink (run.sh starts one).
#include <pulse/error.h>
#include <pulse/simple.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "command/audio/playback.hpp"

extern char** environ;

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

// A line of /proc/self/status ("VmHWM", "VmRSS"), in kB.
long status_kb(const std::string& what) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == what + ":") {
            long kb = 0;
            status >> kb;
            return kb;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

// Runs `mpg123 -q -o pulse [-n FRAMES] FILE` to its end; its maximum resident size in kB (-1 when it
// failed). FRAMES (MPEG frames, 0: all) keeps a long file to the call's 60 s.
long run_mpg123(const std::string& file, long frames = 0) {
    const std::string n = std::to_string(frames);
    std::vector<const char*> argv{"/usr/bin/mpg123", "-q", "-o", "pulse"};
    if (frames > 0) argv.insert(argv.end(), {"-n", n.c_str()});
    argv.insert(argv.end(), {file.c_str(), nullptr});
    pid_t pid = -1;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char* const*>(argv.data()), environ) != 0) return -1;
    int st = 0;
    rusage use{};
    if (::wait4(pid, &st, 0, &use) != pid || !WIFEXITED(st) || WEXITSTATUS(st) != 0) return -1;
    return use.ru_maxrss;
}

struct Run {
    double first_ms, tail_ms;
};

// One play while the monitor records; false when nothing was heard or the play failed.
bool measure(const std::function<bool()>& play, Run& out) {
    Recorder rec;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto t0 = Clock::now();
    bool ok = play();
    auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto h = rec.heard();
    if (!ok || !h.first) return false;
    out = {ms(*h.first - t0), ms(t1 - *h.last)};
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: audio_play_latency_bench MP3 [RUNS]\n");
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 10;
    auto& out = tolvany::platform::audio::system_output();
    auto call = [&](std::optional<std::string> path) {
        return [&out, path] { return tolvany::audio::play_output_device(out, std::nullopt, path).ok(); };
    };
    const std::string file = argv[1];
    struct Kind {
        const char* what;
        std::function<bool()> play;
    } kinds[] = {{"test tone", call(std::nullopt)},
                 {"mp3 file", call(file)},
                 {"mpg123 -o pulse, mp3 file", [&file] { return run_mpg123(file) >= 0; }}};
    for (const auto& k : kinds) {
        std::vector<double> start, end;
        for (int i = 0; i < runs; ++i) {
            Run r{};
            if (!measure(k.play, r)) {
                std::fprintf(stderr, "%s, run %d: failed or nothing heard\n", k.what, i);
                return 1;
            }
            start.push_back(r.first_ms);
            end.push_back(r.tail_ms);
        }
        report(k.what, start, end);
    }
    if (argc > 3) {
        const std::string long_file = argv[3];
        std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
        const long before = status_kb("VmRSS");
        Run ours{}, theirs{};
        if (!measure(call(long_file), ours)) return 1;
        const long peak = status_kb("VmHWM");
        long mpg123_kb = -1;
        // 60 s of MPEG frames of 1152 samples at 44.1 kHz.
        if (!measure([&] { return (mpg123_kb = run_mpg123(long_file, 60 * 44100 / 1152)) >= 0; }, theirs)) return 1;
        std::printf("long file, play_output_device: first sound %.1f ms, peak resident %.1f MB (%.1f MB before the "
                    "call: growth %.1f MB)\n",
                    ours.first_ms, peak / 1024.0, before / 1024.0, (peak - before) / 1024.0);
        std::printf("long file, mpg123 -o pulse (its first 60 s): first sound %.1f ms, maximum resident size %.1f MB\n",
                    theirs.first_ms, mpg123_kb / 1024.0);
    }
    return 0;
}
