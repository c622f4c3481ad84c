#pragma once
// A PulseAudio server of the test's own, without hardware: null sinks "CI_Speaker" (the default)
// and "USB_Audio", reached through PULSE_SERVER on a private socket, with a temporary HOME. Their
// monitors are recorded with parec.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/child.hpp"
#include "testkit.hpp"

namespace tolvany::test {

class PulseServer {
public:
    // Starts the server and points this process at it; false (with `why`) when it did not come up.
    bool start(std::string& why);
    ~PulseServer();
    const std::filesystem::path& dir() const { return dir_.path(); }

private:
    TempDir dir_;
    std::unique_ptr<platform::Child> server_;
};

// Records one sink's monitor as mono 32-bit float samples at `rate` Hz, from construction to stop().
class MonitorRecorder {
public:
    MonitorRecorder(const std::string& sink, const std::filesystem::path& out, unsigned rate = 48000);
    ~MonitorRecorder();
    // Waits until the recording stream is connected (false after a generous limit).
    bool wait_connected();
    // Stops the recorder and answers what it recorded.
    std::vector<float> stop();

private:
    std::string sink_;
    std::filesystem::path out_;
    pid_t pid_ = -1;
};

// Index of the first and one past the last sample whose magnitude exceeds `threshold`; {0, 0} when none.
std::pair<std::size_t, std::size_t> loud_span(const std::vector<float>& s, float threshold);

}  // namespace tolvany::test
