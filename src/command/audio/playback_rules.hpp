#pragma once
// The pure rules of output playback: which stream configuration a device gets, and how the data
// callbacks turn decoded audio or the test tone into samples of the stream's format. Kept apart from
// the sound server so that tables of cases can check them.
#include <cstddef>
#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "platform/audio_output.hpp"

namespace tolvany::audio {

using platform::audio::FormatRange;
using platform::audio::SampleFormat;
using platform::audio::StreamConfig;

// Picks the configuration for `ranges` (in the layer's order) and `candidates` (rates, in order of
// preference): a stereo range that fits a candidate wins; else the first range's provisional
// choice (1 or 2 channels, the first fitting candidate or the middle of its range). `device_name` is
// only used in the error text for an empty list.
Result<StreamConfig> choose_config(std::span<const FormatRange> ranges, std::span<const std::uint32_t> candidates,
                                   const std::string& device_name);

// Candidate rates for a file: its own rate, then 48000 (unless that is its rate), then 44100.
std::vector<std::uint32_t> file_rate_candidates(std::uint32_t source_rate);

// Sample conversions of one value in [-1, 1].
std::int16_t to_i16(float v);   // v × 32767, clamped, truncated toward zero
std::uint16_t to_u16(float v);  // (v × 0.5 + 0.5) × 65535, clamped, truncated

// Feeds decoded 16-bit audio, read from `source` as it is needed, to a stream of `out_channels`
// channels at `out_rate`. Each source frame is taken as a left and a right value (a mono sample on
// both sides, channels past the second dropped), each sample divided by 32767. The read position
// counts source frames and advances by source rate / output rate per output frame; the frame read is
// the position truncated. The data ends with the source or after `limit_frames` source frames. Only
// one piece of the source is held at a time.
class StreamFeed {
public:
    // Writes up to `frames` frames (interleaved, `channels` per frame) and returns how many; 0 at the
    // end of the source.
    using Source = std::function<std::size_t(std::int16_t* out, std::size_t frames)>;
    StreamFeed(Source source, std::uint16_t source_channels, std::uint32_t source_rate, std::uint16_t out_channels,
               std::uint32_t out_rate, std::size_t limit_frames);
    float step() const { return step_; }
    // Fills up to `frames` frames; returns how many, fewer once the data has ended.
    std::size_t fill(void* buffer, std::size_t frames, SampleFormat format);
    // Whether the data ended at the limit with more of the source left (known once it has ended).
    bool cut() const { return cut_.load(); }
    // Source frames played past so far; read from any thread.
    std::size_t frames_passed() const { return passed_.load(); }

private:
    bool have(std::size_t frame);  // the piece holds `frame`; false past the source's end

    Source source_;
    std::uint16_t source_channels_;
    std::uint16_t channels_;
    float step_;
    std::size_t limit_;
    float position_ = 0.0f;
    std::vector<std::int16_t> piece_;
    std::size_t piece_start_ = 0, piece_frames_ = 0;
    bool source_ended_ = false;
    std::atomic<bool> cut_{false};
    std::atomic<std::size_t> passed_{0};
};

// The 440 Hz test tone at amplitude 0.2, the same sample on every channel, for `total_frames` frames.
class ToneFeed {
public:
    ToneFeed(std::uint16_t channels, std::uint32_t rate, std::size_t total_frames);
    std::size_t fill(void* buffer, std::size_t frames, SampleFormat format);

private:
    std::uint16_t channels_;
    float t_ = 0.0f;
    float step_;
    std::size_t left_;
};

}  // namespace tolvany::audio
