// Choice rules of output playback and the device list, on a fake audio layer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>
#include <cmath>

#include <fmt/format.h>
#include <gmock/gmock.h>

#include "audio_testing.hpp"
#include "command/audio/mp3_decode.hpp"
#include "command/audio/playback.hpp"
#include "command/audio/playback_rules.hpp"
#include "fake_output.hpp"

namespace tolvany::test {
namespace {

using audio::choose_config;
using ::testing::HasSubstr;

// The format is fixed to f32, so the cases built with this helper differ only in channel count and
// in the lowest and highest rate.
FormatRange range(std::uint16_t ch, std::uint32_t lo, std::uint32_t hi) { return {ch, lo, hi, SampleFormat::f32}; }

TEST(AudioChoice, RangesAndCandidates) {
    struct Case {
        const char* what;
        std::vector<FormatRange> ranges;
        std::vector<std::uint32_t> candidates;
        StreamConfig want;
    };
    // The order of the ranges matters as well as their contents. A stereo range with no fitting
    // candidate is kept at its middle, (96000 + 192000) / 2 = 144000, even when a later mono range
    // would fit. A mono range that fits gives way to a later stereo range only if that one fits
    // too. The 6-channel row shows that two channels are requested when the device offers more,
    // and its 48000 is the first candidate, not the middle of the range, which would be 100000.
    const Case cases[] = {
        {"mono 22050 file, only 2ch 48000", {range(2, 48000, 48000)}, audio::file_rate_candidates(22050), {2, 48000}},
        {"stereo 44100, only 1ch 8000-16000", {range(1, 8000, 16000)}, audio::file_rate_candidates(44100), {1, 12000}},
        {"fitting stereo range beats fitting mono range",
         {range(1, 44100, 44100), range(2, 48000, 48000)},
         audio::file_rate_candidates(44100),
         {2, 48000}},
        {"tone on a 6-channel device", {range(6, 8000, 192000)}, {48000, 44100}, {2, 48000}},
        {"stereo without fit keeps the middle, mono further range passed over",
         {range(2, 96000, 192000), range(1, 44100, 44100)},
         audio::file_rate_candidates(44100),
         {2, 144000}},
        {"mono first fits, later stereo range fits no candidate",
         {range(1, 8000, 192000), range(2, 96000, 96000)},
         audio::file_rate_candidates(44100),
         {1, 44100}},
        {"first candidate wins over a later one", {range(2, 8000, 192000)}, audio::file_rate_candidates(22050), {2, 22050}},
        {"48000 not repeated for a 48000 file", {range(2, 44100, 48000)}, audio::file_rate_candidates(48000), {2, 48000}},
        {"the later stereo range takes the first candidate it fits",
         {range(1, 8000, 8000), range(2, 44100, 44100)},
         audio::file_rate_candidates(22050),
         {2, 44100}},
    };
    for (const auto& c : cases) {
        // The last argument is the device name. It matters only for error texts, so one name
        // serves the whole table.
        auto got = choose_config(c.ranges, c.candidates, "Dev");
        // Stops the test here because the next two checks dereference the result, which holds no
        // config after a failure.
        ASSERT_TRUE(got.ok()) << c.what;
        EXPECT_EQ(got->channels, c.want.channels) << c.what;
        EXPECT_EQ(got->rate, c.want.rate) << c.what;
    }
    // The file's own rate leads the list and a rate equal to it is not added twice, so a 48000
    // file gets two candidates.
    EXPECT_EQ(audio::file_rate_candidates(48000), (std::vector<std::uint32_t>{48000, 44100}));
    // With no ranges there is no middle rate to fall back on, so this is an error and not a
    // default config.
    auto none = choose_config({}, audio::file_rate_candidates(44100), "Dev");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "创建输出流失败: 设备 'Dev' 无可用输出配置");
}

TEST(AudioChoice, SampleConversions) {
    struct I16 {
        float in;
        std::int16_t out;
    };
    // The scale is 32767 on both sides, which makes -1.0 give -32767; -32768 is reached only by
    // clamping, as with -2.0. Fractions are cut toward zero: 0.5 * 32767 = 16383.5 becomes 16383,
    // and -0.5 becomes -16383. NaN has to map to silence, because converting it straight to an
    // integer is undefined in C++.
    for (auto c : {I16{1.0f, 32767}, I16{-1.0f, -32767}, I16{2.0f, 32767}, I16{-2.0f, -32768}, I16{0.5f, 16383},
                   I16{-0.5f, -16383}, I16{0.0f, 0}, I16{NAN, 0}})
        EXPECT_EQ(audio::to_i16(c.in), c.out) << c.in;
    struct U16 {
        float in;
        std::uint16_t out;
    };
    // The range -1 to 1 is spread over 0 to 65535, so silence falls on 32767.5 and is cut to
    // 32767. Values beyond the range stick to the nearest end instead of wrapping around.
    for (auto c : {U16{0.0f, 32767}, U16{1.0f, 65535}, U16{-1.0f, 0}, U16{3.0f, 65535}, U16{-3.0f, 0}})
        EXPECT_EQ(audio::to_u16(c.in), c.out) << c.in;
}

// A source over decoded samples, handing out at most `piece` frames per read (fewer at the end).
audio::StreamFeed::Source source_of(const std::vector<std::int16_t>& pcm, std::uint16_t channels, std::size_t piece = 4096) {
    return [&pcm, channels, piece, at = std::size_t{0}](std::int16_t* out, std::size_t frames) mutable {
        std::size_t n = std::min({frames, piece, pcm.size() / channels - at});
        std::copy_n(pcm.begin() + static_cast<std::ptrdiff_t>(at * channels), n * channels, out);
        at += n;
        return n;
    };
}

TEST(AudioChoice, StreamMappingAndPositions) {
    // A mono source: every sample on both sides, divided by 32767.
    std::vector<std::int16_t> mono{0, 3, -3, 32767};
    // 22050 Hz onto 48000 Hz: step 0.459375, frame read = position truncated.
    audio::StreamFeed feed(source_of(mono, 1), 1, 22050, 2, 48000, 60 * 22050);
    EXPECT_FLOAT_EQ(feed.step(), 0.459375f);
    std::vector<float> out(2 * 20);
    std::size_t n = feed.fill(out.data(), 20, SampleFormat::f32);
    // Frames read: 0,0,0,1,1,2,2,3,3 (positions 0, .46, .92, 1.38, 1.84, 2.30, 2.76, 3.22, 3.68), then the end.
    ASSERT_EQ(n, 9u);
    const int want_frames[] = {0, 0, 0, 1, 1, 2, 2, 3, 3};
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[2 * i], mono[want_frames[i]] / 32767.f) << i;
        EXPECT_EQ(out[2 * i + 1], mono[want_frames[i]] / 32767.f) << i;
    }
    EXPECT_EQ(feed.fill(out.data(), 20, SampleFormat::f32), 0u);
    EXPECT_EQ(feed.frames_passed(), 4u);
    EXPECT_FALSE(feed.cut());

    // Three channels: the third is dropped.
    std::vector<std::int16_t> three{1, 2, 3, 4, 5, 6};
    audio::StreamFeed f3(source_of(three, 3), 3, 8000, 2, 8000, 100);
    std::vector<float> o3(2 * 3);
    ASSERT_EQ(f3.fill(o3.data(), 3, SampleFormat::f32), 2u);
    EXPECT_EQ(std::vector<float>(o3.begin(), o3.begin() + 4), (std::vector<float>{1 / 32767.f, 2 / 32767.f, 4 / 32767.f, 5 / 32767.f}));

    // One output channel: (L + R) / 2; 16-bit halves the sum of the converted values toward zero.
    std::vector<std::int16_t> lr{3, 0, -3, 0, 100, -50};
    audio::StreamFeed mf(source_of(lr, 2), 2, 8000, 1, 8000, 100);
    std::vector<std::int16_t> m(3);
    ASSERT_EQ(mf.fill(m.data(), 3, SampleFormat::i16), 3u);
    EXPECT_EQ(m, (std::vector<std::int16_t>{1, -1, 25}));
    audio::StreamFeed ff(source_of(lr, 2), 2, 8000, 1, 8000, 100);
    std::vector<float> mfl(3);
    ff.fill(mfl.data(), 3, SampleFormat::f32);
    EXPECT_FLOAT_EQ(mfl[2], (100 / 32767.f - 50 / 32767.f) * 0.5f);

    // More than two channels: L, R, then silence.
    audio::StreamFeed sf(source_of(lr, 2), 2, 8000, 4, 8000, 100);
    std::vector<float> s4(4 * 3, 9.0f);
    sf.fill(s4.data(), 3, SampleFormat::f32);
    EXPECT_EQ(s4[4 * 2 + 0], 100 / 32767.f);
    EXPECT_EQ(s4[4 * 2 + 1], -50 / 32767.f);
    EXPECT_EQ(s4[4 * 2 + 2], 0.0f);
    EXPECT_EQ(s4[4 * 2 + 3], 0.0f);

    // A limit shorter than the source ends the data there and counts as a cut; a limit equal to the
    // source's length is no cut.
    audio::StreamFeed lf(source_of(lr, 2), 2, 8000, 2, 8000, 2);
    std::vector<float> l(2 * 3);
    EXPECT_EQ(lf.fill(l.data(), 3, SampleFormat::f32), 2u);
    EXPECT_TRUE(lf.cut());
    audio::StreamFeed ef(source_of(lr, 2), 2, 8000, 2, 8000, 3);
    EXPECT_EQ(ef.fill(l.data(), 3, SampleFormat::f32), 3u);
    EXPECT_EQ(ef.fill(l.data(), 3, SampleFormat::f32), 0u);
    EXPECT_FALSE(ef.cut());
}

// The source is read piece by piece as the data is asked for, however the reads and the source's
// pieces fall, and the frames are those of one read of the whole: every step from downsampling to
// upsampling, across piece borders.
TEST(AudioChoice, StreamPiecesMatchTheWhole) {
    std::vector<std::int16_t> pcm(2 * 20000);
    for (std::size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    struct Case {
        std::uint32_t source_rate, out_rate;
        std::size_t source_piece, ask;
    } cases[] = {{48000, 8000, 4096, 100}, {44100, 48000, 1000, 333}, {8000, 192000, 7, 4096}, {22050, 22050, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} -> {}, pieces {}, asked {}", c.source_rate, c.out_rate, c.source_piece, c.ask));
        audio::StreamFeed feed(source_of(pcm, 2, c.source_piece), 2, c.source_rate, 2, c.out_rate, 60 * c.source_rate);
        std::vector<float> got;
        std::vector<float> buf(2 * c.ask);
        for (;;) {
            std::size_t n = feed.fill(buf.data(), c.ask, SampleFormat::f32);
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(2 * n));
            if (n < c.ask) break;
        }
        // The same rule over the whole source at once.
        std::vector<float> want;
        const float step = static_cast<float>(c.source_rate) / static_cast<float>(c.out_rate);
        for (float p = 0.0f; static_cast<std::size_t>(p) < pcm.size() / 2; p += step) {
            std::size_t k = static_cast<std::size_t>(p);
            want.push_back(pcm[2 * k] / 32767.0f);
            want.push_back(pcm[2 * k + 1] / 32767.0f);
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want);
        EXPECT_FALSE(feed.cut());
    }
}

// The reader decodes as it is read: from a pipe whose writer has sent only the first part of a file, it
// opens and delivers samples before the rest exists; once the rest has come, it has delivered exactly
// what a decoding of the whole file gives.
TEST(Mp3Reader, DecodesAsItIsRead) {
    TempDir dir;
    auto mp3 = make_mp3(dir / "four.mp3", 4.0, 44100, 2);
    const std::string bytes = slurp(mp3);
    auto whole = audio::decode_mp3_file(mp3.string());
    ASSERT_TRUE(whole.ok()) << whole.error();
    const auto fifo = (dir / "pipe").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

    std::promise<void> rest_allowed;
    std::thread writer([&, allowed = rest_allowed.get_future()]() mutable {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const std::size_t first = bytes.size() / 4;
        write_all(fd, std::string_view(bytes).substr(0, first));
        allowed.wait_for(std::chrono::seconds(30));
        write_all(fd, std::string_view(bytes).substr(first));
        ::close(fd);
    });
    auto opened = std::async(std::launch::async, [&] { return audio::Mp3Reader::open(fifo); });
    bool early = opened.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    std::vector<std::int16_t> got;
    if (early) {
        auto reader = opened.get();
        if (!reader.ok()) {
            ADD_FAILURE() << reader.error();
            rest_allowed.set_value();
            writer.join();
            return;
        }
        EXPECT_EQ((*reader)->channels(), whole->channels);
        EXPECT_EQ((*reader)->rate(), whole->rate);
        // Half a second of samples from the first quarter of the file, the rest not written yet.
        got.resize(22050 * 2);
        EXPECT_EQ((*reader)->read(got.data(), 22050), 22050u);
        rest_allowed.set_value();
        std::vector<std::int16_t> piece(1000 * 2);
        for (std::size_t n; (n = (*reader)->read(piece.data(), 1000)) > 0;)
            got.insert(got.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(n * 2));
    } else {
        rest_allowed.set_value();
        ADD_FAILURE() << "the reader waited for the whole file";
    }
    writer.join();
    if (early) EXPECT_TRUE(got == whole->samples) << got.size() << " samples, want " << whole->samples.size();
}

TEST(AudioChoice, ToneSamples) {
    // The arguments are channels, rate and length in frames. The buffer holds 12 frames, so the
    // count of 10 comes from the length of the tone and not from the buffer.
    audio::ToneFeed tone(3, 48000, 10);
    std::vector<std::int16_t> out(3 * 12, 7);
    ASSERT_EQ(tone.fill(out.data(), 12, SampleFormat::i16), 10u);
    for (int i = 0; i < 10; ++i) {
        float t = 0;
        // Time is summed in single float steps on purpose. Computing i / 48000 directly can round
        // differently, and after the cut to a whole number the exact comparison below could then
        // miss by one.
        for (int k = 0; k < i; ++k) t += 1.0f / 48000;
        auto want = audio::to_i16(std::sin(6.2831855f * 440 * t) * 0.2f);
        // The same value goes to each of the three channels of a frame.
        for (int c = 0; c < 3; ++c) EXPECT_EQ(out[3 * i + c], want) << i;
    }
    audio::ToneFeed u(1, 48000, 1);
    // Starts at 0 so that the expected 32767 cannot be there by accident.
    std::uint16_t first = 0;
    u.fill(&first, 1, SampleFormat::u16);
    EXPECT_EQ(first, 32767);  // sin(0) = 0 → middle of the unsigned range
}

// Fixture that sends commands through the dispatcher while playback lands in the fake, whose
// record of played streams the tests inspect. The installed member is built from a reference to
// the fake, so it must stay declared after it; members are destroyed in reverse order, so it also
// goes first.
class PlayOnFake : public ::testing::Test {
protected:
    void SetUp() override {
        // Two devices share the name USB Audio, to show which one a name picks, and one has no
        // name at all, to show how such a device is treated.
        fake.device_list = {{"spk", "Speakers"}, {"usb", "USB Audio"}, {"hdmi", std::nullopt}, {"dup", "USB Audio"}};
        fake.default_dev = Device{"spk", "Speakers"};
        // A wide range and a single-rate one: the first accepts a file's own rate, the second
        // forces 48000.
        fake.range_table["spk"] = {range(2, 8000, 192000)};
        fake.range_table["usb"] = {range(2, 48000, 48000)};
    }
    Reply play(const std::string& args) { return call("play_output_device", args); }

    ConfigHome config;
    TempDir dir;
    FakeOutput fake;
    FakeInstalled installed{fake};
};

TEST_F(PlayOnFake, DeviceChoice) {
    // Blank name: the saved device, else the system default.
    ASSERT_TRUE(play(R"({"deviceName":"   "})").ok);
    EXPECT_EQ(fake.played.back().device, "spk");
    // The blanks around the name are dropped before it is looked up and saved.
    ASSERT_TRUE(call("set_default_audio_device", R"({"deviceId":" USB Audio "})").ok);
    ASSERT_TRUE(play(R"({"deviceName":"   "})").ok);
    EXPECT_EQ(fake.played.back().device, "usb");  // the first device of that name
    ASSERT_TRUE(play(R"({"deviceName":" Speakers "})").ok);
    EXPECT_EQ(fake.played.back().device, "spk");
    // Trimming covers the full-width space and the no-break space as well as ASCII blanks.
    ASSERT_TRUE(play(R"({"deviceName":"\u3000Speakers\u00a0"})").ok);
    EXPECT_EQ(fake.played.back().device, "spk");
    ASSERT_TRUE(play(R"({"deviceName":"\u3000"})").ok);
    EXPECT_EQ(fake.played.back().device, "usb");  // blank: the saved device

    // Taken before the refused calls, to prove afterwards that neither of them started playback.
    // The second one also shows that names are matched with regard to case.
    auto before = fake.played.size();
    EXPECT_EQ(error_of(play(R"({"deviceName":"Nope"})")), "未找到输出设备: Nope");
    EXPECT_EQ(error_of(play(R"({"deviceName":"speakers"})")), "未找到输出设备: speakers");
    EXPECT_EQ(fake.played.size(), before);

    // Deleting the settings file drops the saved choice, so the calls below depend on the system
    // default alone.
    std::filesystem::remove(config.file());
    fake.default_dev.reset();
    EXPECT_EQ(error_of(play("{}")), "未找到可用的输出设备");
    // A default device without a name counts as no device, with the same error as when there is no
    // default.
    fake.default_dev = Device{"hdmi", std::nullopt};
    EXPECT_EQ(error_of(play("{}")), "未找到可用的输出设备");
    // A requested name is looked up in the device list, so a failed listing is reported with its
    // own cause and not as an unknown device.
    fake.enumerate_error = "server gone";
    EXPECT_EQ(error_of(play(R"({"deviceName":"Speakers"})")), "枚举输出设备失败: server gone");
}

TEST_F(PlayOnFake, ToneThroughMixerOrOwnStream) {
    fake.mixer_available = true;
    ASSERT_TRUE(play("{}").ok);
    ASSERT_EQ(fake.played.size(), 1u);
    // 1.5 * 48000 = 72000 frames.
    EXPECT_EQ(fake.played[0].frames, 72000u);  // 1.5 s at the mixer's 48000 Hz

    fake.mixer_available = false;
    fake.range_table["spk"] = {range(6, 8000, 192000)};
    // Refusing f32 makes the player try the next format, i16, with the same channels and rate.
    fake.refused_formats = {SampleFormat::f32};
    ASSERT_TRUE(play("{}").ok);
    const auto& own = fake.played.back();
    EXPECT_EQ(own.config, (StreamConfig{2, 48000}));
    EXPECT_EQ(own.format, SampleFormat::i16);
    EXPECT_EQ(own.frames, 72000u);
    auto peak = *std::max_element(own.i16.begin(), own.i16.end());
    // The tone's amplitude is 0.2, so the peak lies near 6553. The margin allows for samples that
    // fall just beside the crest of the wave.
    EXPECT_NEAR(peak, 0.2 * 32767, 20);

    fake.refused_formats = {SampleFormat::f32, SampleFormat::i16, SampleFormat::u16};
    // The tone tries f32, i16 and u16 in turn, and the message quotes the last refusal.
    EXPECT_EQ(error_of(play("{}")), "创建输出流失败: 设备 'Speakers' 使用兼容配置仍失败(u16 refused)");
    fake.range_table["spk"] = {};
    EXPECT_EQ(error_of(play("{}")), "创建输出流失败: 设备 'Speakers' 无可用输出配置");
}

TEST_F(PlayOnFake, Mp3Playback) {
    auto mono = make_mp3(dir / "mono.mp3", 1.0, 22050, 1);
    ASSERT_TRUE(play(R"({"deviceName":"USB Audio","mp3Path":)" + q(mono.string()) + "}").ok);
    const auto& p = fake.played.back();
    EXPECT_EQ(p.config, (StreamConfig{2, 48000}));
    EXPECT_EQ(p.format, SampleFormat::f32);
    // About one second of output at 48000 Hz (the decoder adds a little padding).
    EXPECT_NEAR(static_cast<double>(p.frames), 48000, 48000 * 0.08);
    // A mono file must sound the same on both sides.
    for (std::size_t i = 0; i < p.frames; ++i) ASSERT_EQ(p.f32[2 * i], p.f32[2 * i + 1]) << i;

    fake.refused_formats = {SampleFormat::f32};
    ASSERT_TRUE(play(R"({"mp3Path":)" + q(mono.string()) + "}").ok);
    EXPECT_EQ(fake.played.back().format, SampleFormat::i16);
    // No device is named here, so the system default is used. Its range includes 22050, so the
    // file's rate is kept, unlike on the 48000-only device above.
    EXPECT_EQ(fake.played.back().config, (StreamConfig{2, 22050}));
    // A file is tried as f32 and then i16 but not as u16: the error quotes i16 although u16 is not
    // refused here.
    fake.refused_formats = {SampleFormat::f32, SampleFormat::i16};
    EXPECT_EQ(error_of(play(R"({"mp3Path":)" + q(mono.string()) + "}")),
              "创建输出流失败: 设备 'Speakers' 使用兼容配置仍失败(i16 refused)");
}

TEST_F(PlayOnFake, Mp3ErrorsAndCap) {
    auto missing = (dir / "missing.mp3").string();
    EXPECT_EQ(error_of(play(R"({"mp3Path":)" + q(missing) + "}")),
              "无法打开 MP3 文件 '" + missing + "': No such file or directory (os error 2)");
    put(dir / "empty.mp3", "");
    put(dir / "text.mp3", std::string(5000, 'a') + "\nnot an mp3 at all\n");
    for (const char* name : {"empty.mp3", "text.mp3"})
        EXPECT_EQ(error_of(play(R"({"mp3Path":)" + q((dir / name).string()) + "}")), "MP3 解码失败或文件为空") << name;
    // Checks the three failures above together: none of them got as far as starting a stream.
    EXPECT_TRUE(fake.played.empty());

    // Longer than the cap: 60 s are played and the reply says the file was cut.
    auto longer = make_mp3(dir / "long.mp3", 61.0, 8000, 1, 0);
    auto r = play(R"({"mp3Path":)" + q(longer.string()) + "}");
    ASSERT_TRUE(r.ok) << r.payload;
    EXPECT_EQ(nlohmann::json::parse(r.payload), audio::kCutNotice);
    // 60 * 8000 = 480000 frames; the last second of the 61 is dropped.
    EXPECT_EQ(fake.played.back().frames, 60u * 8000);
    auto shorter = make_mp3(dir / "short.mp3", 0.5, 8000, 1, 0);
    EXPECT_EQ(play(R"({"mp3Path":)" + q(shorter.string()) + "}").payload, "null");
}

class DevicesOnFake : public PlayOnFake {};

TEST_F(DevicesOnFake, ListAndChoose) {
    // No settings file: the system default is marked; listing makes the folder but no file.
    EXPECT_EQ(call("get_audio_devices").payload,
              R"({"devices":[{"id":"Speakers","name":"Speakers","is_default":true,"device_type":"playback"},)"
              R"({"id":"USB Audio","name":"USB Audio","is_default":false,"device_type":"playback"},)"
              R"({"id":"USB Audio","name":"USB Audio","is_default":false,"device_type":"playback"}],)"
              R"("default_playback":"Speakers","default_recording":null})");
    EXPECT_TRUE(std::filesystem::is_directory(config.folder()));
    EXPECT_FALSE(std::filesystem::exists(config.file()));

    // A chosen device is marked instead of the system default, with the file's exact bytes.
    EXPECT_EQ(call("set_default_audio_device", R"({"deviceId":"  USB Audio\t"})").payload, "null");
    EXPECT_EQ(slurp(config.file()), R"({"selected_output_device_name":"USB Audio"})");
    auto list = value_of(call("get_audio_devices"));
    EXPECT_FALSE(list["devices"][0]["is_default"]);
    EXPECT_TRUE(list["devices"][1]["is_default"]);
    EXPECT_EQ(list["default_playback"], "USB Audio");

    EXPECT_EQ(error_of(call("set_default_audio_device", R"({"deviceId":"   "})")), "device_id 不能为空");
    // Unicode white space counts as blank too (a full-width space from an input method).
    EXPECT_EQ(error_of(call("set_default_audio_device", R"({"deviceId":"\u3000\u00a0"})")), "device_id 不能为空");
    EXPECT_EQ(error_of(call("set_default_audio_device", R"({"deviceId":"Nope"})")), "未找到输出设备: Nope");
    // The refused values above left the earlier choice in the file as it was.
    EXPECT_EQ(slurp(config.file()), R"({"selected_output_device_name":"USB Audio"})");

    // The saved device unplugged: nothing marked, the saved name still reported.
    fake.device_list = {{"spk", "Speakers"}};
    list = value_of(call("get_audio_devices"));
    EXPECT_FALSE(list["devices"][0]["is_default"]);
    EXPECT_EQ(list["default_playback"], "USB Audio");

    // No choice and no system default: the first device; no devices: null.
    std::filesystem::remove(config.file());
    fake.default_dev.reset();
    list = value_of(call("get_audio_devices"));
    EXPECT_FALSE(list["devices"][0]["is_default"]);
    EXPECT_EQ(list["default_playback"], "Speakers");
    fake.device_list.clear();
    EXPECT_EQ(call("get_audio_devices").payload,
              R"({"devices":[],"default_playback":null,"default_recording":null})");
    fake.enumerate_error = "down";
    EXPECT_EQ(error_of(call("get_audio_devices")), "枚举输出设备失败: down");
    // Choosing a device checks the name against the list, so a failed listing stops it as well.
    EXPECT_EQ(error_of(call("set_default_audio_device", R"({"deviceId":"x"})")), "枚举输出设备失败: down");
}

TEST_F(DevicesOnFake, SettingsFileForms) {
    // A name holding a quote and a backslash round-trips.
    const std::string odd = R"(Say "Hi" \ there)";
    fake.device_list.push_back({"odd", odd});
    fake.range_table["odd"] = {range(2, 8000, 192000)};
    ASSERT_EQ(call("set_default_audio_device", nlohmann::json{{"deviceId", odd}}.dump()).payload, "null");
    EXPECT_EQ(slurp(config.file()), R"({"selected_output_device_name":"Say \"Hi\" \\ there"})");
    auto list = value_of(call("get_audio_devices"));
    EXPECT_EQ(list["default_playback"], odd);
    // The new device is the fifth in the fake but has index 3 here, because the unnamed one is
    // skipped.
    EXPECT_TRUE(list["devices"][3]["is_default"]);
    ASSERT_TRUE(call("play_output_device").ok);
    EXPECT_EQ(fake.played.back().device, "odd");

    // Written by hand: the id key, a blank after the colon.
    put(config.file(), R"({"selected_output_device_id": "X"})");
    // The saved value is reported as it stands, even though no device has that name.
    EXPECT_EQ(value_of(call("get_audio_devices"))["default_playback"], "X");
    // The name key wins over the id key; a malformed file means no choice.
    put(config.file(), R"({"selected_output_device_id":"X","selected_output_device_name":"Speakers"})");
    EXPECT_EQ(value_of(call("get_audio_devices"))["default_playback"], "Speakers");
    // Cut off in the middle of the JSON, so the system default is expected again.
    put(config.file(), R"({"selected_output_device_name":)");
    EXPECT_EQ(value_of(call("get_audio_devices"))["default_playback"], "Speakers");
    put(config.file(), R"({"selected_output_device_name":""})");
    EXPECT_EQ(value_of(call("get_audio_devices"))["default_playback"], "");

    // Something other than a folder in the folder's place is left alone: only writing fails.
    std::filesystem::remove_all(config.folder());
    put(config.folder(), "not a folder");
    EXPECT_EQ(error_of(call("set_default_audio_device", R"({"deviceId":"Speakers"})")),
              "写入配置失败: Not a directory (os error 20)");
    EXPECT_EQ(value_of(call("get_audio_devices"))["default_playback"], "Speakers");
    EXPECT_EQ(slurp(config.folder()), "not a folder");

    // No configuration folder at all.
    const char* home = std::getenv("HOME");
    // Copied into a string because the pointer from getenv may not survive the change to the
    // environment below.
    std::string saved_home = home ? home : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    // The result is kept and checked only after HOME is back in place.
    auto err = error_of(call("set_default_audio_device", R"({"deviceId":"Speakers"})"));
    ::setenv("HOME", saved_home.c_str(), 1);
    EXPECT_THAT(err, ::testing::StartsWith("无法获取 APPDATA: "));
}

}  // namespace
}  // namespace tolvany::test
