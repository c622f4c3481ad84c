// audio_decode_bench MP3 [RUNS]: decodes the file to 16-bit PCM in memory RUNS times and prints the
// best and median wall time, with the decoded length (run.sh puts Debian's mpg123 beside it); then
// the same file read piece by piece as playback reads it, without keeping the samples.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "command/audio/mp3_decode.hpp"

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: audio_decode_bench MP3 [RUNS]\n");
        return 2;
    }
    int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<double> decode_ms, stereo_ms;
    std::size_t frames = 0;
    unsigned rate = 0;
    for (int i = 0; i < runs; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        auto pcm = tolvany::audio::decode_mp3_file(argv[1]);
        auto t1 = std::chrono::steady_clock::now();
        if (!pcm) {
            std::fprintf(stderr, "%s\n", pcm.error().c_str());
            return 1;
        }
        auto reader = tolvany::audio::Mp3Reader::open(argv[1]);
        if (!reader) return 1;
        std::vector<std::int16_t> piece(4096 * (*reader)->channels());
        while ((*reader)->read(piece.data(), 4096) == 4096) {
        }
        auto t2 = std::chrono::steady_clock::now();
        frames = pcm->samples.size() / pcm->channels;
        rate = pcm->rate;
        decode_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        stereo_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    std::sort(decode_ms.begin(), decode_ms.end());
    std::sort(stereo_ms.begin(), stereo_ms.end());
    std::printf("decode to 16-bit PCM: best %.1f ms, median %.1f ms (%.1f s of audio at %u Hz)\n", decode_ms.front(),
                decode_ms[decode_ms.size() / 2], double(frames) / rate, rate);
    std::printf("read piece by piece: best %.1f ms, median %.1f ms\n", stereo_ms.front(),
                stereo_ms[stereo_ms.size() / 2]);
    return 0;
}
