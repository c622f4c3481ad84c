#pragma once
// The pure rules of output playback: which stream configuration a device gets, and how the data
// callbacks turn decoded audio or the test tone into samples of the stream's format. Kept apart from
// the sound server so that tables of cases can check them.
#include <cstddef>
#include <cstdint>
#include <mutex>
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

// Decoded audio as the callback reads it: always two channels, interleaved.
struct StereoTrack {
    std::vector<float> samples;  // L, R, L, R, ...
    std::size_t frames = 0;
    std::uint32_t rate = 0;
};

// 16-bit samples as decoded (interleaved, `channels` per frame) into the stereo track: a mono sample
// goes to both sides, channels past the second are dropped; each sample divided by 32767.
StereoTrack to_stereo(std::span<const std::int16_t> pcm, std::uint16_t channels, std::uint32_t rate);

// Feeds a track to a stream of `out_channels` channels at `out_rate`. The read position counts source
// frames and advances by source rate / output rate per output frame; the frame read is the position
// truncated. The data ends after `limit_frames` source frames (at most the track's length).
class TrackFeed {
public:
    TrackFeed(const StereoTrack& track, std::uint16_t out_channels, std::uint32_t out_rate, std::size_t limit_frames);
    float step() const { return step_; }
    // Fills up to `frames` frames; returns how many, fewer once the data has ended.
    std::size_t fill(void* buffer, std::size_t frames, SampleFormat format);
    // Source frame index read for the next output frame.
    std::size_t read_index() const;

private:
    const StereoTrack& track_;
    std::uint16_t channels_;
    float step_;
    std::size_t limit_;
    mutable std::mutex mu_;  // the position is shared with whoever inspects it
    float position_ = 0.0f;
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
