#pragma once
// Audio output: the machine's output devices, the formats each accepts, the default device, and
// playback streams fed from a data callback. The commands see only this interface, so a fake drives
// their tests without a sound server and another system's layer can sit beside the Linux one.
//
// Contract of a stream: the data callback runs on the stream's own thread (one per stream), is given
// an interleaved buffer of `frames` frames in the stream's format and returns how many frames it
// filled. Returning fewer than asked ends the data: the stream then plays out what it holds, and
// wait_played() returns once the last sample has left the device. Dropping a stream stops it at once.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::platform::audio {

enum class SampleFormat { f32, i16, u16 };

// A range of configurations a device supports: channel count, inclusive rate range, sample format.
struct FormatRange {
    std::uint16_t channels = 0;
    std::uint32_t min_rate = 0;
    std::uint32_t max_rate = 0;
    SampleFormat format = SampleFormat::f32;
};

struct StreamConfig {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    bool operator==(const StreamConfig&) const = default;
};

// One output device. `id` is the layer's own handle for it; `name` is what users see (absent when it
// cannot be read).
struct Device {
    std::string id;
    std::optional<std::string> name;
};

using DataCallback = std::function<std::size_t(void* buffer, std::size_t frames)>;
using ErrorCallback = std::function<void(const std::string& error)>;

class Stream {
public:
    virtual ~Stream() = default;
    virtual Status start() = 0;
    // Blocks until the data has ended and been played out, or `limit` has passed; true when played out.
    virtual bool wait_played(std::chrono::milliseconds limit) = 0;
};

// The layer's mixing output on a device: it picks its own configuration and plays sources one after
// another.
class Mixer {
public:
    virtual ~Mixer() = default;
    virtual StreamConfig config() const = 0;
    // Plays one source (32-bit float, the mixer's configuration) to its end and returns once it has been
    // played out, or after `limit`; the error text when the source cannot be queued.
    virtual Status play(const DataCallback& source, std::chrono::milliseconds limit) = 0;
};

// The output devices and the default one among them, read together.
struct DeviceList {
    std::vector<Device> devices;
    std::optional<Device> default_device;
};

class Output {
public:
    virtual ~Output() = default;
    // Output devices in the layer's order.
    virtual Result<std::vector<Device>> devices() = 0;
    // The system's default output device, when there is one.
    virtual std::optional<Device> default_device() = 0;
    // Both in one call under one time limit, where the layer can; a server that does not answer fails
    // the call. Here: the two calls above.
    virtual Result<DeviceList> device_list() {
        auto d = default_device();
        auto list = devices();
        if (!list) return fail(list.error());
        return DeviceList{std::move(list).value(), std::move(d)};
    }
    virtual Result<std::vector<FormatRange>> ranges(const Device& device) = 0;
    virtual Result<std::unique_ptr<Mixer>> open_mixer(const Device& device) = 0;
    virtual Result<std::unique_ptr<Stream>> build_stream(const Device& device, StreamConfig config, SampleFormat format,
                                                         DataCallback data, ErrorCallback error) = 0;
};

// The system's layer (libpulse on Linux). Lives for the whole program.
Output& system_output();

// For tests: makes system_output() return `fake` until reset with nullptr.
void set_output_for_test(Output* fake);

}  // namespace tolvany::platform::audio
