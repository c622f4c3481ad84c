#include "command/audio/playback_rules.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace tolvany::audio {

namespace {

bool fits(const FormatRange& r, std::uint32_t rate) { return r.min_rate <= rate && rate <= r.max_rate; }

// Preference follows the candidates' order, not the closeness to the range. The pointer refers
// into the caller's list; null means none fits.
const std::uint32_t* first_fit(const FormatRange& r, std::span<const std::uint32_t> candidates) {
    for (const auto& c : candidates)
        if (fits(r, c)) return &c;
    return nullptr;
}

// Adds in 64 bits, as two large 32-bit rates could wrap. 8000 to 192000 gives 100000.
std::uint32_t middle(const FormatRange& r) {
    return static_cast<std::uint32_t>((std::uint64_t{r.min_rate} + r.max_rate) / 2);
}

template <class T>
T* as(void* buffer) {
    return static_cast<T*>(buffer);
}

// Writes one output frame from a left and a right value in the stream's format.
void put_frame(void* buffer, std::size_t frame, std::uint16_t channels, float left, float right, SampleFormat f) {
    // Counted in samples, not bytes: frame 3 of a 6-channel stream starts at 18.
    std::size_t at = frame * channels;
    switch (f) {
        case SampleFormat::f32: {
            float* out = as<float>(buffer) + at;
            if (channels == 1) {
                out[0] = (left + right) * 0.5f;
                return;
            }
            out[0] = left;
            out[1] = right;
            for (std::uint16_t c = 2; c < channels; ++c) out[c] = 0.0f;
            return;
        }
        case SampleFormat::i16: {
            std::int16_t* out = as<std::int16_t>(buffer) + at;
            if (channels == 1) {
                // Each side is converted before averaging, and the division drops the fraction: 1
                // and 2 give 1.
                out[0] = static_cast<std::int16_t>((int{to_i16(left)} + int{to_i16(right)}) / 2);
                return;
            }
            out[0] = to_i16(left);
            out[1] = to_i16(right);
            for (std::uint16_t c = 2; c < channels; ++c) out[c] = 0;
            return;
        }
        case SampleFormat::u16: {
            std::uint16_t* out = as<std::uint16_t>(buffer) + at;
            if (channels == 1) {
                out[0] = to_u16((left + right) * 0.5f);
                return;
            }
            out[0] = to_u16(left);
            out[1] = to_u16(right);
            // Silence in unsigned samples is the middle value, 32767 here; 0 would be the lowest
            // extreme.
            for (std::uint16_t c = 2; c < channels; ++c) out[c] = to_u16(0.0f);
            return;
        }
    }
}

}  // namespace

Result<StreamConfig> choose_config(std::span<const FormatRange> ranges, std::span<const std::uint32_t> candidates,
                                   const std::string& device_name) {
    if (ranges.empty()) return fail(fmt::format("创建输出流失败: 设备 '{}' 无可用输出配置", device_name));
    const auto& first = ranges.front();
    const auto* fit = first_fit(first, candidates);
    if (first.channels >= 2 && fit) return StreamConfig{2, *fit};
    // Kept in case no later range does better. With candidates 48000 and 44100, a first stereo
    // range fixed at 96000 yields 96000, but a later stereo range covering 44100 to 48000 replaces
    // it with 48000.
    StreamConfig provisional = first.channels >= 2 ? StreamConfig{2, middle(first)}
                                                   : StreamConfig{1, fit ? *fit : middle(first)};
    for (const auto& r : ranges.subspan(1)) {
        if (r.channels < 2) continue;
        if (const auto* c = first_fit(r, candidates)) return StreamConfig{2, *c};
    }
    return provisional;
}

std::vector<std::uint32_t> file_rate_candidates(std::uint32_t source_rate) {
    std::vector<std::uint32_t> c{source_rate};
    if (source_rate != 48000) c.push_back(48000);
    // For a 44100 Hz file the rate appears twice, which is harmless: the first entry has already
    // been tried.
    c.push_back(44100);
    return c;
}

std::int16_t to_i16(float v) {
    float x = v * 32767.0f;
    // Clamping lets NaN through, and converting NaN or an out-of-range float to an integer is
    // undefined, so both steps precede the cast. 0.2 gives 6553.
    if (std::isnan(x)) return 0;
    x = std::clamp(x, -32768.0f, 32767.0f);
    return static_cast<std::int16_t>(x);
}

// -1 maps to 0, 0 to 32767 and 1 to 65535.
std::uint16_t to_u16(float v) {
    float x = (v * 0.5f + 0.5f) * 65535.0f;
    if (std::isnan(x)) return 0;
    x = std::clamp(x, 0.0f, 65535.0f);
    return static_cast<std::uint16_t>(x);
}

StreamFeed::StreamFeed(Source source, std::uint16_t source_channels, std::uint32_t source_rate,
                       std::uint16_t out_channels, std::uint32_t out_rate, std::size_t limit_frames)
    : source_(std::move(source)),
      source_channels_(source_channels),
      channels_(out_channels),
      step_(static_cast<float>(source_rate) / static_cast<float>(out_rate)),
      limit_(limit_frames) {}

bool StreamFeed::have(std::size_t frame) {
    constexpr std::size_t kPieceFrames = 4096;
    if (source_channels_ == 0) return false;
    while (frame >= piece_start_ + piece_frames_) {
        if (source_ended_) return false;
        piece_start_ += piece_frames_;
        piece_.resize(kPieceFrames * source_channels_);
        piece_frames_ = std::min(source_(piece_.data(), kPieceFrames), kPieceFrames);
        source_ended_ = piece_frames_ == 0;
    }
    return true;
}

std::size_t StreamFeed::fill(void* buffer, std::size_t frames, SampleFormat format) {
    for (std::size_t i = 0; i < frames; ++i) {
        // A position past the limit (or not a number) ends the data; a float counter this large still
        // advances, since every step is at least 1/24 of a frame (8000 Hz source at 192000 Hz).
        float p = position_;
        std::size_t whole = p > 0.0f ? static_cast<std::size_t>(p) : 0;
        if (!(p < static_cast<float>(limit_)) || whole >= limit_) {
            cut_ = have(limit_);
            return i;
        }
        if (!have(whole)) return i;
        const std::int16_t* s = piece_.data() + (whole - piece_start_) * source_channels_;
        float left = static_cast<float>(s[0]) / 32767.0f;
        float right = source_channels_ == 1 ? left : static_cast<float>(s[1]) / 32767.0f;
        put_frame(buffer, i, channels_, left, right, format);
        position_ += step_;
        passed_ = whole + 1;
    }
    return frames;
}

ToneFeed::ToneFeed(std::uint16_t channels, std::uint32_t rate, std::size_t total_frames)
    : channels_(channels), step_(1.0f / static_cast<float>(rate)), left_(total_frames) {}

// The time carries over between calls, so the wave continues smoothly across buffers. With 72000
// frames in total and buffers of 1024, 70 calls are full, the next returns 320 and later ones 0.
// There is no lock, so calls must not overlap.
std::size_t ToneFeed::fill(void* buffer, std::size_t frames, SampleFormat format) {
    std::size_t n = std::min(frames, left_);
    for (std::size_t i = 0; i < n; ++i) {
        float v = std::sin(6.2831855f * 440.0f * t_) * 0.2f;
        std::size_t at = i * channels_;
        for (std::uint16_t c = 0; c < channels_; ++c) {
            switch (format) {
                case SampleFormat::f32:
                    as<float>(buffer)[at + c] = v;
                    break;
                case SampleFormat::i16:
                    as<std::int16_t>(buffer)[at + c] = to_i16(v);
                    break;
                case SampleFormat::u16:
                    as<std::uint16_t>(buffer)[at + c] = to_u16(v);
                    break;
            }
        }
        t_ += step_;
    }
    left_ -= n;
    return n;
}

}  // namespace tolvany::audio
