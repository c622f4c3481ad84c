// Audio output on the PulseAudio client library (also served by PipeWire's PulseAudio server).
// Output devices are the server's sinks, named by their description; the default device is the
// server's default sink. The server converts and mixes, so every sink accepts its own channel count
// over 8000 to 192000 Hz in 32-bit float and signed 16-bit samples.
//
// Each query opens a connection of its own (devices are enumerated afresh at every call), and every
// stream runs its own threaded main loop, which is the thread its callbacks run on.
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>

#include <fmt/format.h>

#include "platform/audio_output.hpp"

namespace tolvany::platform::audio {
namespace {

// Rate bounds that ranges() reports and open_mixer() clamps to.
constexpr std::uint32_t kMinRate = 8000;
constexpr std::uint32_t kMaxRate = 192000;
// Small device buffer: sound starts soon after the call and the end of playback is close to the
// end of the data.
constexpr pa_usec_t kTargetLatency = 40 * 1000;
// How long a server may take to answer one connection's work (connecting, then its queries or setting
// up a stream): a server that accepts and then says nothing must not hold a call for ever.
constexpr std::chrono::seconds kAnswerLimit{10};
// In microseconds. A wait therefore notices an expired deadline about a tenth of a second late at
// worst.
constexpr pa_usec_t kTick = 100 * 1000;
constexpr const char* kNoAnswer = "the sound server did not answer";

// A threaded main loop with one connected context. Lock before touching either. Every wait ends at
// one deadline, kAnswerLimit after open() (or after restart_limit(), for a later step of a stream).
class Connection {
public:
    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    // The order matters. The timer is freed under the lock while the loop may still run, and the
    // lock is released before the stop, which waits for the loop thread. Only then is the context
    // dropped, with no callback running, and the loop goes last because the context uses its API.
    // The null checks cover an open() that failed half way.
    ~Connection() {
        if (tick_) {
            Lock lock(*this);
            pa_threaded_mainloop_get_api(loop_)->time_free(tick_);
        }
        if (loop_) pa_threaded_mainloop_stop(loop_);
        if (ctx_) {
            pa_context_disconnect(ctx_);
            pa_context_unref(ctx_);
        }
        if (loop_) pa_threaded_mainloop_free(loop_);
    }

    Status open(const char* client_name) {
        restart_limit();
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return fail("cannot create the PulseAudio main loop");
        ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), client_name);
        if (!ctx_) return fail("cannot create a PulseAudio context");
        pa_context_set_state_callback(ctx_, &Connection::on_state, this);
        // A periodic wake-up, so that every wait below can look at its deadline.
        tick_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + kTick, &Connection::on_tick, this);
        if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return fail(error_text());
        if (pa_threaded_mainloop_start(loop_) < 0) return fail("cannot start the PulseAudio main loop");
        Lock lock(*this);
        for (;;) {
            auto st = pa_context_get_state(ctx_);
            if (st == PA_CONTEXT_READY) return ok_status();
            if (!PA_CONTEXT_IS_GOOD(st)) return fail(fmt::format("cannot connect to the sound server: {}", error_text()));
            if (past_limit()) return fail(kNoAnswer);
            wait();
        }
    }

    // Runs an operation to its end (the lock is held by the caller); false when the server did not
    // finish it in time (it is then cancelled, so its callback never runs).
    bool await(pa_operation* op) {
        if (!op) return false;
        bool done = true;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
            if (past_limit()) {
                pa_operation_cancel(op);
                done = false;
                break;
            }
            wait();
        }
        pa_operation_unref(op);
        return done;
    }

    void restart_limit() { deadline_ = std::chrono::steady_clock::now() + kAnswerLimit; }
    bool past_limit() const { return std::chrono::steady_clock::now() > deadline_; }

    std::string error_text() const { return pa_strerror(pa_context_errno(ctx_)); }
    // Needs the lock, which is released while sleeping and held again on return. A wake-up may
    // come from a tick or from another event, so callers recheck their condition in a loop.
    void wait() { pa_threaded_mainloop_wait(loop_); }
    void signal() { pa_threaded_mainloop_signal(loop_, 0); }
    pa_context* ctx() const { return ctx_; }
    pa_threaded_mainloop* loop() const { return loop_; }

    // For threads other than the loop's own: callbacks already run with the lock held and must not
    // take it. The loop must exist first, so open() has to have created it.
    struct Lock {
        explicit Lock(const Connection& c) : loop(c.loop_) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
        pa_threaded_mainloop* loop;
    };

private:
    static void on_state(pa_context*, void* self) { static_cast<Connection*>(self)->signal(); }
    static void on_tick(pa_mainloop_api*, pa_time_event* e, const struct timeval*, void* p) {
        auto* self = static_cast<Connection*>(p);
        // A time event fires once, so it is armed again here; otherwise a silent server would
        // leave waiters asleep past their deadline.
        pa_context_rttime_restart(self->ctx_, e, pa_rtclock_now() + kTick);
        self->signal();
    }

    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* ctx_ = nullptr;
    pa_time_event* tick_ = nullptr;
    std::chrono::steady_clock::time_point deadline_;
};

// A copy of the fields needed, because the library's own structure is valid only during the
// callback.
struct SinkInfo {
    std::string name;
    std::string description;
    std::uint8_t channels = 0;
    std::uint32_t rate = 0;
};

// Lives on the stack of list_sinks(), which stays there until the operation has finished or been
// cancelled.
struct SinkQuery {
    Connection* conn;
    std::vector<SinkInfo> sinks;
};

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* p) {
    auto* q = static_cast<SinkQuery*>(p);
    // Nonzero both at the end of the list (positive) and on an error (negative), with no sink
    // attached. An unknown name thus wakes the waiter with an empty list.
    if (eol) {
        q->conn->signal();
        return;
    }
    if (!info) return;
    SinkInfo s;
    s.name = info->name ? info->name : "";
    s.description = info->description ? info->description : "";
    s.channels = info->sample_spec.channels;
    s.rate = info->sample_spec.rate;
    q->sinks.push_back(std::move(s));
}

// Lists every sink, or just the one named `only`. Takes the lock itself. An empty result is a
// success here; callers decide what a missing sink means.
Result<std::vector<SinkInfo>> list_sinks(Connection& c, const char* only = nullptr) {
    Connection::Lock lock(c);
    SinkQuery q{&c, {}};
    pa_operation* op = only ? pa_context_get_sink_info_by_name(c.ctx(), only, &on_sink, &q)
                            : pa_context_get_sink_info_list(c.ctx(), &on_sink, &q);
    if (!op) return fail(c.error_text());
    if (!c.await(op)) return fail(kNoAnswer);
    return q.sinks;
}

// The name of the server's default sink ("" when it has none).
Result<std::string> default_sink_name(Connection& c) {
    Connection::Lock lock(c);
    struct Q {
        Connection* c;
        std::string name;
    } q{&c, {}};
    auto* op = pa_context_get_server_info(
        c.ctx(),
        [](pa_context*, const pa_server_info* i, void* p) {
            auto* q = static_cast<Q*>(p);
            if (i && i->default_sink_name) q->name = i->default_sink_name;
            q->c->signal();
        },
        &q);
    if (!op) return fail(c.error_text());
    if (!c.await(op)) return fail(kNoAnswer);
    return q.name;
}

Result<SinkInfo> find_sink(Connection& c, const Device& d) {
    auto sinks = list_sinks(c, d.id.c_str());
    if (!sinks) return fail(sinks.error());
    if (sinks->empty()) return fail(fmt::format("no such output device: {}", d.id));
    return sinks->front();
}

Device to_device(const SinkInfo& s) {
    Device d{s.name, std::nullopt};
    // An empty description becomes an absent name, as Device promises for names that cannot be
    // read.
    if (!s.description.empty()) d.name = s.description;
    return d;
}

pa_sample_format_t pa_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::f32:
            return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::i16:
            return PA_SAMPLE_S16NE;
        // u16 has no counterpart in the library; build() turns the invalid value into an error
        // before connecting.
        default:
            return PA_SAMPLE_INVALID;
    }
}

class PulseStream final : public Stream {
public:
    PulseStream(DataCallback data, ErrorCallback error) : data_(std::move(data)), error_(std::move(error)) {}

    ~PulseStream() override {
        // stream_ is null when build() failed early, possibly before there was a loop to lock.
        // Callbacks are detached before the disconnect, which would itself cause a state change.
        // The stream is released here because conn_ is torn down only after this body.
        if (stream_) {
            Connection::Lock lock(conn_);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
            stream_ = nullptr;
        }
    }

    Status build(const std::string& sink, StreamConfig cfg, SampleFormat format) {
        pa_sample_spec sample{pa_format(format), cfg.rate, static_cast<std::uint8_t>(cfg.channels)};
        if (sample.format == PA_SAMPLE_INVALID) return fail("sample format not supported by the sound server");
        if (!pa_sample_spec_valid(&sample)) return fail("invalid stream configuration");
        frame_bytes_ = pa_frame_size(&sample);
        if (auto s = conn_.open("Tolvany playback"); !s) return s;
        Connection::Lock lock(conn_);
        stream_ = pa_stream_new(conn_.ctx(), "playback", &sample, nullptr);
        if (!stream_) return fail(conn_.error_text());
        pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
        pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
        pa_buffer_attr attr;
        attr.maxlength = static_cast<std::uint32_t>(-1);
        attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &sample));
        attr.prebuf = static_cast<std::uint32_t>(-1);
        attr.minreq = static_cast<std::uint32_t>(-1);
        attr.fragsize = static_cast<std::uint32_t>(-1);
        auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY);
        if (pa_stream_connect_playback(stream_, sink.c_str(), &attr, flags, nullptr, nullptr) < 0)
            return fail(conn_.error_text());
        for (;;) {
            auto st = pa_stream_get_state(stream_);
            if (st == PA_STREAM_READY) return ok_status();
            if (!PA_STREAM_IS_GOOD(st)) return fail(conn_.error_text());
            if (conn_.past_limit()) return fail(kNoAnswer);
            conn_.wait();
        }
    }

    Status start() override {
        Connection::Lock lock(conn_);
        conn_.restart_limit();  // the caller may start a built stream later
        pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::on_success, this);
        if (!op) return fail(conn_.error_text());
        if (!conn_.await(op)) return fail(kNoAnswer);
        return ok_status();
    }

    bool wait_played(std::chrono::milliseconds limit) override {
        std::unique_lock lock(mu_);
        // The condition is tested before sleeping, so an end reached before this call is not
        // missed. A failure ends the wait early and returns false, as a timeout does.
        cv_.wait_for(lock, limit, [&] { return played_ || failed_; });
        return played_;
    }

private:
    static void on_state(pa_stream* s, void* p) {
        auto* self = static_cast<PulseStream*>(p);
        if (pa_stream_get_state(s) == PA_STREAM_FAILED) {
            // Reported before failed_ is set and outside mu_, so when a failure wakes
            // wait_played(), the error callback has already returned. It runs on the loop thread
            // with the loop lock held.
            if (self->error_) self->error_(self->conn_.error_text());
            std::lock_guard lock(self->mu_);
            self->failed_ = true;
            self->cv_.notify_all();
        }
        self->conn_.signal();
    }

    static void on_success(pa_stream*, int, void* p) { static_cast<PulseStream*>(p)->conn_.signal(); }

    static void on_drained(pa_stream*, int success, void* p) {
        auto* self = static_cast<PulseStream*>(p);
        std::lock_guard lock(self->mu_);
        (success ? self->played_ : self->failed_) = true;
        self->cv_.notify_all();
    }

    // Fills the server's request in as many rounds as the library's buffers need. With 15360 bytes
    // wanted and 8-byte frames, the data callback is asked for 1920 frames; if it gives 500, 4000
    // bytes are written and the stream moves on to draining.
    static void on_write(pa_stream* s, std::size_t nbytes, void* p) {
        auto* self = static_cast<PulseStream*>(p);
        while (nbytes >= self->frame_bytes_ && !self->ended_) {
            void* buf = nullptr;
            std::size_t len = nbytes;
            if (pa_stream_begin_write(s, &buf, &len) < 0 || !buf) return;
            // The buffer offered may differ in size from the request. The smaller one counts,
            // rounded down to whole frames.
            std::size_t frames = std::min(len, nbytes) / self->frame_bytes_;
            // The cap keeps a callback that claims more than it was asked for from causing a write
            // past the buffer.
            std::size_t filled = std::min(self->data_(buf, frames), frames);
            if (filled > 0) {
                pa_stream_write(s, buf, filled * self->frame_bytes_, nullptr, 0, PA_SEEK_RELATIVE);
            } else {
                // A buffer obtained from begin_write has to be written or given back.
                pa_stream_cancel_write(s);
            }
            nbytes -= frames * self->frame_bytes_;
            // Data ending exactly on a buffer boundary is noticed one round later, when the
            // callback returns 0.
            if (filled < frames) {
                // Stops this loop at once, while clearing the callback stops later requests; the
                // data callback is not called again after a short return.
                self->ended_ = true;
                pa_stream_set_write_callback(s, nullptr, nullptr);
                // Playback may still be corked when the data is shorter than one buffer; the drain
                // completes once it has been started and played out.
                if (pa_operation* op = pa_stream_drain(s, &PulseStream::on_drained, self)) pa_operation_unref(op);
            }
        }
    }

    Connection conn_;
    pa_stream* stream_ = nullptr;
    DataCallback data_;
    ErrorCallback error_;
    std::size_t frame_bytes_ = 1;
    bool ended_ = false;  // touched on the loop thread only
    std::mutex mu_;
    std::condition_variable cv_;
    bool played_ = false;
    bool failed_ = false;
};

// Holds just a sink name and a configuration. Each play() makes a fresh stream with its own
// connection, so nothing stays open between sources.
class PulseMixer final : public Mixer {
public:
    PulseMixer(std::string sink, StreamConfig cfg) : sink_(std::move(sink)), cfg_(cfg) {}
    StreamConfig config() const override { return cfg_; }
    Status play(const DataCallback& source, std::chrono::milliseconds limit) override {
        PulseStream stream(source, [](const std::string& e) { std::fprintf(stderr, "%s\n", e.c_str()); });
        if (auto s = stream.build(sink_, cfg_, SampleFormat::f32); !s) return s;
        if (auto s = stream.start(); !s) return s;
        // The result is not passed on: a timeout and a failure during playback both return
        // success, the failure's text having gone to stderr. Leaving the function destroys the
        // stream, which cuts off a source still playing at the limit.
        stream.wait_played(limit);
        return ok_status();
    }

private:
    std::string sink_;
    StreamConfig cfg_;
};

class PulseOutput final : public Output {
public:
    Result<std::vector<Device>> devices() override {
        Connection c;
        if (auto s = c.open("Tolvany"); !s) return fail(s.error());
        auto sinks = list_sinks(c);
        if (!sinks) return fail(sinks.error());
        std::vector<Device> out;
        for (const auto& s : *sinks) out.push_back(to_device(s));
        return out;
    }

    std::optional<Device> default_device() override {
        Connection c;
        if (!c.open("Tolvany")) return std::nullopt;
        auto name = default_sink_name(c);
        if (!name || name->empty()) return std::nullopt;
        auto sinks = list_sinks(c, name->c_str());
        if (!sinks || sinks->empty()) return std::nullopt;
        return to_device(sinks->front());
    }

    Result<DeviceList> device_list() override {
        Connection c;
        if (auto s = c.open("Tolvany"); !s) return fail(s.error());
        auto name = default_sink_name(c);
        if (!name) return fail(name.error());
        auto sinks = list_sinks(c);
        if (!sinks) return fail(sinks.error());
        DeviceList out;
        for (const auto& s : *sinks) {
            out.devices.push_back(to_device(s));
            if (s.name == *name) out.default_device = out.devices.back();
        }
        return out;
    }

    Result<std::vector<FormatRange>> ranges(const Device& d) override {
        Connection c;
        if (auto s = c.open("Tolvany"); !s) return fail(s.error());
        // Needed for the channel count, and it makes an unknown device an error.
        auto sink = find_sink(c, d);
        if (!sink) return fail(sink.error());
        return std::vector<FormatRange>{{sink->channels, kMinRate, kMaxRate, SampleFormat::f32},
                                        {sink->channels, kMinRate, kMaxRate, SampleFormat::i16}};
    }

    Result<std::unique_ptr<Mixer>> open_mixer(const Device& d) override {
        Connection c;
        if (auto s = c.open("Tolvany"); !s) return fail(s.error());
        auto sink = find_sink(c, d);
        if (!sink) return fail(sink.error());
        // A sink running at 384000 Hz gets a mixer at 192000; one at 44100 keeps its rate.
        StreamConfig cfg{sink->channels, std::clamp(sink->rate, kMinRate, kMaxRate)};
        // The mixer gets the sink's name, not this connection, which closes on return.
        return std::unique_ptr<Mixer>(new PulseMixer(d.id, cfg));
    }

    Result<std::unique_ptr<Stream>> build_stream(const Device& d, StreamConfig cfg, SampleFormat format,
                                                 DataCallback data, ErrorCallback error) override {
        auto s = std::make_unique<PulseStream>(std::move(data), std::move(error));
        // Returns with the stream connected but corked. On failure the half-built stream is
        // destroyed here, and its connection with it.
        if (auto st = s->build(d.id, cfg, format); !st) return fail(st.error());
        return std::unique_ptr<Stream>(std::move(s));
    }
};

// Not owned. Atomic because system_output() may read it from another thread.
std::atomic<Output*> g_fake{nullptr};

}  // namespace

Output& system_output() {
    // Tested first, so with a fake set the real layer is not even constructed. That one is built
    // on the first call without a fake.
    if (auto* f = g_fake.load()) return *f;
    static PulseOutput pulse;
    return pulse;
}

// The fake must outlive its use: references already handed out by system_output() still point to
// it after a reset.
void set_output_for_test(Output* fake) { g_fake.store(fake); }

}  // namespace tolvany::platform::audio
