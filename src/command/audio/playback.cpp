/*
 * Plays a test tone or an MP3 file on one output device and returns when playback has ended or
 * been given up. The device is picked by name from the request, the saved choice or the system
 * default, in that order, and must be in the current device list. Both kinds of playback choose a
 * stream configuration from the device's ranges and try sample formats in turn until a stream can
 * be built; the tone tries a mixer first. A stream pulls its data through a callback into a feed
 * object, so the feed has to outlive the stream.
 */
#include "command/audio/playback.hpp"

#include <cstdio>
#include <exception>

#include <fmt/format.h>

#include "command/audio/audio_device.hpp"
#include "command/audio/mp3_decode.hpp"
#include "command/audio/playback_rules.hpp"
#include "core/text.hpp"

namespace tolvany::audio {
namespace {

using platform::audio::Device;
using platform::audio::Output;

constexpr std::uint32_t kToneMs = 1500;
// How long past its expected end a stream may take to report that it has been played out before the
// wait gives up (a stalled server must not hold the call for ever).
constexpr std::chrono::seconds kDrainGrace{10};

void log_stream_error(const std::string& e) { std::fprintf(stderr, "%s\n", e.c_str()); }

// Opens a stream of its own only when no mixer can be opened. Once a mixer is open its result is
// final: a failed play is reported, not retried on the other path.
Status play_tone(Output& out, const Device& device, const std::string& target) {
    if (auto mixer = out.open_mixer(device)) {
        auto cfg = (*mixer)->config();
        // Length in frames: at 48000 Hz, 48000 * 1500 / 1000 = 72000. Widening the rate first
        // keeps the product from overflowing 32 bits.
        ToneFeed tone(cfg.channels, cfg.rate, std::size_t{cfg.rate} * kToneMs / 1000);
        auto s = (*mixer)->play([&](void* buf, std::size_t frames) { return tone.fill(buf, frames, SampleFormat::f32); },
                                std::chrono::milliseconds(kToneMs) + kDrainGrace);
        if (!s) return fail(fmt::format("创建音频汇聚器失败: {}", s.error()));
        return ok_status();
    }
    auto ranges = out.ranges(device);
    if (!ranges) return fail(fmt::format("查询设备支持的配置失败: {}", ranges.error()));
    const std::uint32_t candidates[] = {48000, 44100};
    auto cfg = choose_config(*ranges, candidates, target);
    if (!cfg) return fail(cfg.error());
    // Declared outside the loop so that it is destroyed after the stream, whose callback holds a
    // bare pointer to the feed.
    std::unique_ptr<ToneFeed> tone;
    std::string last_error;
    for (auto format : {SampleFormat::f32, SampleFormat::i16, SampleFormat::u16}) {
        // Each format attempt gets a fresh feed, so the tone starts from its beginning.
        auto feed = std::make_unique<ToneFeed>(cfg->channels, cfg->rate, std::size_t{cfg->rate} * kToneMs / 1000);
        auto* f = feed.get();
        auto stream = out.build_stream(
            device, *cfg, format, [f, format](void* buf, std::size_t frames) { return f->fill(buf, frames, format); },
            log_stream_error);
        // Only a failed build moves on to the next format. A stream that was built but won't start
        // ends the call.
        if (!stream) {
            last_error = stream.error();
            continue;
        }
        tone = std::move(feed);
        if (auto s = (*stream)->start(); !s) return fail(fmt::format("启动输出流失败: {}", s.error()));
        (*stream)->wait_played(std::chrono::milliseconds(kToneMs) + kDrainGrace);
        return ok_status();
    }
    return fail(fmt::format("创建输出流失败: 设备 '{}' 使用兼容配置仍失败({})", target, last_error));
}

// Waits until the stream has played out. A stream that stops asking for data (a stalled server) is
// given up kDrainGrace after the time of the data it took; one that failed ends the wait at once.
void wait_played_out(platform::audio::Stream& stream, const StreamFeed& feed, std::uint32_t rate) {
    using Clock = std::chrono::steady_clock;
    // Waiting in short slices lets the limit be worked out anew from the data taken so far, since
    // the length of the file is not known beforehand.
    constexpr auto kSlice = std::chrono::milliseconds(200);
    const auto started = Clock::now();
    for (;;) {
        const auto asked = Clock::now();
        if (stream.wait_played(kSlice)) return;
        if (Clock::now() - asked < kSlice) return;  // ended without playing out: the stream failed
        // `rate` is the file's rate, not the device's. 441000 frames at 44100 Hz are 10000 ms, so
        // the wait ends 20 s after the start unless more data is taken; a stalled stream leaves
        // this value still while the clock runs on. In 32 bits the product would overflow after
        // about 97 s of such audio.
        const auto taken = std::chrono::milliseconds(std::uint64_t{feed.frames_passed()} * 1000 / rate);
        if (Clock::now() - started > taken + kDrainGrace) return;
    }
}

// The optional text in a successful result is a notice that the file was cut short; an empty one
// means it was not.
Result<std::optional<std::string>> play_file(Output& out, const Device& device, const std::string& target,
                                             const std::string& path) {
    // Decoded as it plays: only the piece being played is held, and the first sound waits for the
    // file's first samples alone.
    auto reader = Mp3Reader::open(path);
    // Opening the file comes before any query of the device, so a bad file is reported first.
    if (!reader) return fail(reader.error());
    auto& source = **reader;
    auto ranges = out.ranges(device);
    if (!ranges) return fail(fmt::format("查询设备支持的配置失败: {}", ranges.error()));
    auto candidates = file_rate_candidates(source.rate());
    auto cfg = choose_config(*ranges, candidates, target);
    if (!cfg) return fail(cfg.error());

    // The cap is counted in frames of the file, before any change to the device's rate.
    const std::size_t cap_frames = static_cast<std::size_t>(source.rate()) * kPlayCap.count();
    // One feed serves both format attempts and reads `source` by reference, so the reader must
    // stay alive as long as the feed.
    StreamFeed feed([&source](std::int16_t* o, std::size_t frames) { return source.read(o, frames); },
                    source.channels(), source.rate(), cfg->channels, cfg->rate, cap_frames);
    std::string last_error;
    for (auto format : {SampleFormat::f32, SampleFormat::i16}) {
        auto stream = out.build_stream(
            device, *cfg, format, [&feed, format](void* buf, std::size_t frames) { return feed.fill(buf, frames, format); },
            log_stream_error);
        if (!stream) {
            last_error = stream.error();
            continue;
        }
        if (auto s = (*stream)->start(); !s) return fail(fmt::format("启动输出流失败: {}", s.error()));
        wait_played_out(**stream, feed, source.rate());
        stream->reset();  // stops the stream before the feed it reads goes away
        // Asked after the stream is gone, when no callback can still be changing the feed.
        if (feed.cut()) return std::optional<std::string>(kCutNotice);
        return std::optional<std::string>();
    }
    return fail(fmt::format("创建输出流失败: 设备 '{}' 使用兼容配置仍失败({})", target, last_error));
}

}  // namespace

Result<std::optional<std::string>> play_output_device(Output& out, const std::optional<std::string>& device_name,
                                                      const std::optional<std::string>& mp3_path) {
    std::string target;
    // A name of white space alone counts as none given and falls through to the saved choice.
    if (device_name && !text::trim_space(*device_name).empty()) {
        target = text::trim_space(*device_name);
    } else if (auto saved = load_selected_output_device()) {
        // The saved name is taken without checking it. If that device is gone, the lookup below
        // fails; playback does not move to the system default.
        target = *saved;
    } else {
        auto d = out.default_device();
        if (!d || !d->name) return fail("未找到可用的输出设备");
        target = *d->name;
    }
    auto devices = out.devices();
    if (!devices) return fail(fmt::format("枚举输出设备失败: {}", devices.error()));
    // Points into `devices`, which therefore has to stay alive and unchanged until playback
    // returns.
    const Device* device = nullptr;
    for (const auto& d : *devices) {
        if (d.name && *d.name == target) {
            device = &d;
            break;
        }
    }
    if (!device) return fail(fmt::format("未找到输出设备: {}", target));

    // Exceptions from decoding or playing in this call, such as a failed allocation, become an
    // ordinary error result here.
    try {
        if (!mp3_path) {
            auto s = play_tone(out, *device, target);
            if (!s) return fail(s.error());
            return std::optional<std::string>();
        }
        return play_file(out, *device, target, *mp3_path);
    } catch (const std::exception& e) {
        return fail(fmt::format("播放线程错误: {}", e.what()));
    }
}

}  // namespace tolvany::audio
