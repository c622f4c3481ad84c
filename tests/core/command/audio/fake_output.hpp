/*
 * Stands in for the sound system with an in-memory implementation of Output. A test fills the
 * public fields first, puts the object in place with FakeInstalled and then runs the code under
 * test. Starting a stream or playing a mixer drains the data callback at once, on the calling
 * thread, and appends one PlayedStream to `played`. Streams and mixers keep a plain pointer back
 * to the fake, so it must outlive them.
 */
#pragma once
// An audio output layer without a sound server: fixed devices and ranges, streams that pull their
// callback's data on start and keep it for inspection.
#include <cstring>
#include <map>
#include <set>

#include "platform/audio_output.hpp"

namespace tolvany::test {

using namespace platform::audio;

// Just the vector that matches `format` is filled, and it holds `frames` times `config.channels`
// values: 1500 stereo frames give 3000 entries.
struct PlayedStream {
    std::string device;
    StreamConfig config;
    SampleFormat format;
    std::vector<float> f32;
    std::vector<std::int16_t> i16;
    std::vector<std::uint16_t> u16;
    std::size_t frames = 0;
};

class FakeOutput final : public Output {
public:
    std::vector<Device> device_list;
    std::optional<Device> default_dev;
    std::map<std::string, std::vector<FormatRange>> range_table;  // by device id
    std::optional<std::string> enumerate_error;
    bool mixer_available = false;
    std::set<SampleFormat> refused_formats;
    std::vector<PlayedStream> played;
    // Compared after a whole chunk has been stored, so a recording may run past it: a limit of
    // 1500 stops at 2000 frames.
    std::size_t max_frames = 10'000'000;  // a feed that never ends stops here

    Result<std::vector<Device>> devices() override {
        if (enumerate_error) return fail(*enumerate_error);
        return device_list;
    }
    std::optional<Device> default_device() override { return default_dev; }
    // An id that is not in the table gets an empty list, not an error.
    Result<std::vector<FormatRange>> ranges(const Device& d) override { return range_table[d.id]; }
    Result<std::unique_ptr<Mixer>> open_mixer(const Device& d) override {
        if (!mixer_available) return fail("no mixer");
        struct M final : Mixer {
            FakeOutput* o;
            std::string dev;
            StreamConfig config() const override { return {2, 48000}; }
            // The time limit is ignored, as `pull` returns only when the callback has run out or
            // `max_frames` is reached.
            Status play(const DataCallback& cb, std::chrono::milliseconds) override {
                o->pull(dev, config(), SampleFormat::f32, cb);
                return ok_status();
            }
        };
        auto m = std::make_unique<M>();
        m->o = this;
        m->dev = d.id;
        return std::unique_ptr<Mixer>(std::move(m));
    }
    Result<std::unique_ptr<Stream>> build_stream(const Device& d, StreamConfig cfg, SampleFormat f, DataCallback data,
                                                 ErrorCallback) override {
        // Refusal comes when the stream is built, before any data is pulled, so it leaves no entry
        // in `played`.
        if (refused_formats.count(f)) return fail(fmt_name(f) + " refused");
        struct S final : Stream {
            FakeOutput* o;
            std::string dev;
            StreamConfig cfg;
            SampleFormat f;
            DataCallback data;
            Status start() override {
                o->pull(dev, cfg, f, data);
                return ok_status();
            }
            // start() has already taken all the data, so there is nothing left to wait for.
            bool wait_played(std::chrono::milliseconds) override { return true; }
        };
        auto s = std::make_unique<S>();
        s->o = this;
        s->dev = d.id;
        s->cfg = cfg;
        s->f = f;
        s->data = std::move(data);
        return std::unique_ptr<Stream>(std::move(s));
    }

    static std::string fmt_name(SampleFormat f) {
        return f == SampleFormat::f32 ? "f32" : f == SampleFormat::i16 ? "i16" : "u16";
    }

private:
    void pull(const std::string& dev, StreamConfig cfg, SampleFormat f, const DataCallback& cb) {
        PlayedStream p{dev, cfg, f, {}, {}, {}, 0};
        constexpr std::size_t chunk = 1000;
        // Four bytes per sample fit the widest format, f32; the 16-bit formats use half of the
        // buffer.
        std::vector<unsigned char> buf(chunk * cfg.channels * 4);
        for (;;) {
            // The callback answers in frames, and fewer than asked for means the end. A source of
            // 2500 frames answers 1000, 1000, 500; one of exactly 2000 needs a third call that
            // answers 0.
            std::size_t n = cb(buf.data(), chunk);
            std::size_t count = n * cfg.channels;
            if (f == SampleFormat::f32) {
                auto* s = reinterpret_cast<float*>(buf.data());
                p.f32.insert(p.f32.end(), s, s + count);
            } else if (f == SampleFormat::i16) {
                auto* s = reinterpret_cast<std::int16_t*>(buf.data());
                p.i16.insert(p.i16.end(), s, s + count);
            } else {
                auto* s = reinterpret_cast<std::uint16_t*>(buf.data());
                p.u16.insert(p.u16.end(), s, s + count);
            }
            p.frames += n;
            if (n < chunk || p.frames >= max_frames) break;
        }
        played.push_back(std::move(p));
    }
};

// Installs a fake as the system's layer for the life of this object.
struct FakeInstalled {
    // Hands over the address only, so declare the fake before this object. The destructor installs
    // null, not an earlier fake, so two of these must not overlap.
    explicit FakeInstalled(Output& o) { set_output_for_test(&o); }
    ~FakeInstalled() { set_output_for_test(nullptr); }
};

}  // namespace tolvany::test
