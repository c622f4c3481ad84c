// Playback heard back from the monitors of a real PulseAudio server's null sinks.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include <gmock/gmock.h>

#include "audio_testing.hpp"
#include "command/audio/mp3_decode.hpp"
#include "pulse_server.hpp"

namespace tolvany::test {
namespace {

using namespace std::chrono_literals;
constexpr unsigned kRecRate = 48000;

// One server serves the whole suite, while each test gets its own configuration and temporary
// folder, so a device chosen in one test is not saved for the next. A failed start is kept in
// up_error, and SetUp then fails every test with that reason.
class PulsePlayback : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = new PulseServer;
        std::string why;
        if (!server->start(why)) {
            up_error = why;
        }
    }
    static void TearDownTestSuite() {
        delete server;
        server = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(up_error.empty()) << up_error; }

    // Plays with the given arguments while both monitors record; answers the reply and the recordings.
    struct Heard {
        Reply reply;
        std::chrono::milliseconds took;
        std::vector<float> speaker, usb;
    };
    // Both recorders must be connected before the call, or the start of the sound would be missed.
    // `took` covers the call alone, not the pause and the stopping. The recorders name the sinks
    // in lower case; the program's commands know them as CI_Speaker and USB_Audio.
    Heard play(const std::string& args) {
        MonitorRecorder speaker("ci_speaker", dir / "speaker.raw", kRecRate);
        MonitorRecorder usb("usb_audio", dir / "usb.raw", kRecRate);
        EXPECT_TRUE(speaker.wait_connected());
        EXPECT_TRUE(usb.wait_connected());
        auto t0 = std::chrono::steady_clock::now();
        Heard h;
        h.reply = call("play_output_device", args);
        h.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        std::this_thread::sleep_for(300ms);  // the recorders' own latency
        h.speaker = speaker.stop();
        h.usb = usb.stop();
        return h;
    }

    static inline PulseServer* server = nullptr;
    static inline std::string up_error;
    ConfigHome config;
    TempDir dir;
};

// Largest magnitude in [from, to), with `to` cut to the length; 0 for an empty range.
float peak(const std::vector<float>& s, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    float p = 0;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::fabs(s[i]));
    return p;
}

TEST_F(PulsePlayback, DevicesOfTheServer) {
    EXPECT_EQ(call("get_audio_devices").payload,
              R"({"devices":[{"id":"CI_Speaker","name":"CI_Speaker","is_default":true,"device_type":"playback"},)"
              R"({"id":"USB_Audio","name":"USB_Audio","is_default":false,"device_type":"playback"}],)"
              R"("default_playback":"CI_Speaker","default_recording":null})");
    // The blanks around the name are dropped before the lookup, and the mark then moves from the
    // first device to the second.
    EXPECT_EQ(call("set_default_audio_device", R"({"deviceId":" USB_Audio "})").payload, "null");
    auto list = value_of(call("get_audio_devices"));
    EXPECT_TRUE(list["devices"][1]["is_default"]);
    EXPECT_FALSE(list["devices"][0]["is_default"]);
    EXPECT_EQ(error_of(call("set_default_audio_device", R"({"deviceId":"ci_speaker"})")), "未找到输出设备: ci_speaker");
}

TEST_F(PulsePlayback, ToneOnTheDefaultSink) {
    auto h = play("{}");
    ASSERT_EQ(h.reply.payload, "null");
    // The threshold lies far below the tone's peak of 0.2, so little of its edges is lost. `last`
    // is one past the end: 72000 samples make 1.5 s.
    auto [first, last] = loud_span(h.speaker, 0.01f);
    ASSERT_GT(last, first) << "nothing heard on the default sink";
    double seconds = double(last - first) / kRecRate;
    EXPECT_NEAR(seconds, 1.5, 0.1);
    EXPECT_NEAR(peak(h.speaker, first, last), 0.2, 0.01);
    // 440 Hz: zero crossings over the loud span.
    std::size_t crossings = 0;
    // A sine changes sign twice per period, so 440 Hz over 1.5 s gives 1320 crossings; the
    // tolerance of 3 Hz allows about 9 either way. The loop starts at first + 1 because it looks
    // back one sample.
    for (std::size_t i = first + 1; i < last; ++i)
        if ((h.speaker[i - 1] < 0) != (h.speaker[i] < 0)) ++crossings;
    EXPECT_NEAR(crossings / 2.0 / seconds, 440, 3);
    EXPECT_LT(peak(h.usb), 0.001f) << "the tone leaked onto another sink";
    EXPECT_GE(h.took, 1500ms);
}

TEST_F(PulsePlayback, SpokenMp3OnTheChosenSinkOnly) {
    auto wav = dir / "speech.wav";
    auto mp3 = dir / "speech.mp3";
    ASSERT_EQ(std::system(fmt::format("espeak-ng -w '{}' 'Welcome to the live room, today we have new products.'",
                                      wav.string())
                              .c_str()),
              0);
    ASSERT_EQ(std::system(fmt::format("lame --quiet '{}' '{}'", wav.string(), mp3.string()).c_str()), 0);
    auto pcm = audio::decode_mp3_file(mp3.string());
    ASSERT_TRUE(pcm.ok()) << pcm.error();
    // The samples are interleaved, so this takes the first channel: of 10, 20, 30, 40 in stereo it
    // keeps 10 and 30.
    std::vector<float> source(pcm->samples.size() / pcm->channels);
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = pcm->samples[i * pcm->channels] / 32767.f;
    // The same threshold is applied to the source and the recording, so the quiet edges are
    // trimmed alike and the two lengths compare.
    constexpr float threshold = 0.02f;
    auto [sf, sl] = loud_span(source, threshold);
    double want = double(sl - sf) / pcm->rate;
    ASSERT_GT(want, 1.0);

    auto h = play(R"({"deviceName":"USB_Audio","mp3Path":)" + q(mp3.string()) + "}");
    ASSERT_EQ(h.reply.payload, "null");
    auto [first, last] = loud_span(h.usb, threshold);
    ASSERT_GT(last, first) << "nothing heard on USB_Audio";
    EXPECT_NEAR(double(last - first) / kRecRate, want, 0.1);
    EXPECT_NEAR(peak(h.usb, first, last), peak(source), 0.05);
    EXPECT_LT(peak(h.speaker), 0.001f) << "heard on the default sink too";
    // The reply comes once the tail has been played, not seconds later.
    double total = double(pcm->samples.size() / pcm->channels) / pcm->rate;
    // `total` includes the silent edges that `want` leaves out; a file of 3 s must hold the reply
    // back for at least 2950 ms.
    EXPECT_GE(h.took.count(), total * 1000 - 50);
}

// Decoded as it plays: from a pipe whose writer sends the first part of a tone and holds the rest back
// until the tone is heard on the sink, the whole tone is played; a player that decoded the whole file
// first would stay silent until the writer gave up.
TEST_F(PulsePlayback, SoundBeforeTheFileHasEnded) {
    auto mp3 = make_mp3(dir / "tone.mp3", 3.0, 44100, 2, 440, 0.3);
    const std::string bytes = slurp(mp3);
    const auto fifo = dir / "pipe.mp3";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto recorded = dir / "speaker.raw";
    // Reads the recorder's file while it is still growing. The division drops a sample only partly
    // written: 10 bytes give 2 floats.
    auto loud_recorded = [&] {
        std::string raw = slurp(recorded);
        std::vector<float> s(raw.size() / sizeof(float));
        if (!s.empty()) std::memcpy(s.data(), raw.data(), s.size() * sizeof(float));
        auto [first, last] = loud_span(s, 0.05f);
        return last > first;
    };
    MonitorRecorder speaker("ci_speaker", recorded, kRecRate);
    ASSERT_TRUE(speaker.wait_connected());
    bool heard_early = false;
    // Opening a FIFO for writing blocks until a reader opens it, and the call below blocks this
    // thread until playback ends, so the writer needs its own thread.
    std::thread writer([&] {
        int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::size_t first = bytes.size() / 3;
        write_all(fd, std::string_view(bytes).substr(0, first));
        // The wait ends after 20 s even when nothing is heard, so a player that needs the whole
        // file fails the check on heard_early instead of hanging the test.
        for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
            if ((heard_early = loud_recorded())) break;
            std::this_thread::sleep_for(20ms);
        }
        write_all(fd, std::string_view(bytes).substr(first));
        ::close(fd);
    });
    auto reply = call("play_output_device", R"({"mp3Path":)" + q(fifo.string()) + "}");
    // heard_early is written by the writer thread, so it may be read only after this join.
    writer.join();
    std::this_thread::sleep_for(300ms);  // the recorder's own latency
    auto heard = speaker.stop();
    EXPECT_EQ(reply.payload, "null");
    EXPECT_TRUE(heard_early) << "nothing was heard before the whole file had been written";
    auto [first, last] = loud_span(heard, 0.05f);
    // A gap while the writer held back would lengthen the span, lost samples would shorten it.
    EXPECT_NEAR(double(last - first) / kRecRate, 3.0, 0.15);
}

TEST_F(PulsePlayback, UnknownDeviceAndBrokenFile) {
    EXPECT_EQ(error_of(call("play_output_device", R"({"deviceName":"Nope"})")), "未找到输出设备: Nope");
    put(dir / "broken.mp3", "ID3 this is no audio at all\n");
    EXPECT_EQ(error_of(call("play_output_device", R"({"mp3Path":)" + q((dir / "broken.mp3").string()) + "}")),
              "MP3 解码失败或文件为空");
}

// A server that takes the connection and then says nothing: the call still ends, with an error.
TEST(PulseSilentServer, CallsEnd) {
    TempDir dir;
    auto path = (dir / "native").string();
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 8), 0);  // the backlog accepts; nobody ever answers
    const char* saved = std::getenv("PULSE_SERVER");
    // setenv may invalidate the pointer from getenv, so the value is copied; `saved` is only
    // compared with null later.
    std::string saved_value = saved ? saved : "";
    ::setenv("PULSE_SERVER", ("unix:" + path).c_str(), 1);
    ConfigHome config;
    // One limit (10 s) per call, whatever the number of queries behind it.
    auto t0 = std::chrono::steady_clock::now();
    auto r = call("get_audio_devices");
    auto t1 = std::chrono::steady_clock::now();
    auto p = call("play_output_device", R"({"deviceName":"CI_Speaker"})");
    auto t2 = std::chrono::steady_clock::now();
    if (saved) {
        ::setenv("PULSE_SERVER", saved_value.c_str(), 1);
    } else {
        ::unsetenv("PULSE_SERVER");
    }
    ::close(fd);
    EXPECT_EQ(error_of(r), "枚举输出设备失败: the sound server did not answer");
    EXPECT_EQ(error_of(p), "枚举输出设备失败: the sound server did not answer");
    // Two queries with 10 s each would need 20 s and miss this bound, while one shared limit
    // leaves 5 s to spare.
    EXPECT_LT(t1 - t0, std::chrono::seconds(15));
    EXPECT_LT(t2 - t1, std::chrono::seconds(15));
}

}  // namespace
}  // namespace tolvany::test
