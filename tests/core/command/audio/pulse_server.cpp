/*
 * Runs a private PulseAudio daemon as a child process and records what its sinks play through
 * separate parec processes that write to files. PulseServer::start changes the environment of this
 * process, which is how pactl, parec and the code under test find the daemon, so a MonitorRecorder
 * must be built after it succeeds. A recorder is used in order: construct, wait_connected, play
 * something, stop. loud_span then finds the audible part of the samples.
 */
#include "pulse_server.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace tolvany::test {
namespace {

using namespace std::chrono_literals;

// Answers the raw wait status, so compare it with 0 only: on Linux an exit code of 1 arrives as
// 256.
int run(const std::string& cmd) { return std::system(cmd.c_str()); }

bool pactl_ok() { return run("pactl info >/dev/null 2>&1") == 0; }

}  // namespace

bool PulseServer::start(std::string& why) {
    auto home = dir_ / "home";
    auto runtime = dir_ / "run";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(runtime);
    // A runtime folder under XDG_RUNTIME_DIR has to be accessible to its owner alone.
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    auto socket = dir_ / "native";
    {
        std::ofstream script(dir_ / "server.pa");
        script << "load-module module-native-protocol-unix auth-anonymous=1 socket=" << socket.string() << "\n"
               << "load-module module-null-sink sink_name=ci_speaker sink_properties=device.description=CI_Speaker\n"
               << "load-module module-null-sink sink_name=usb_audio sink_properties=device.description=USB_Audio\n"
               << "set-default-sink ci_speaker\n";
    }
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
    ::unsetenv("PULSE_SINK");
    // "-n" skips the default script, so only the modules written above are loaded. Staying in the
    // foreground keeps the daemon our direct child, and the idle time of -1 stops it from quitting
    // while no client is connected.
    auto child = platform::Child::start({"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--system=no",
                                         "--exit-idle-time=-1", "--disallow-exit", "--use-pid-file=no",
                                         "--disable-shm=yes", "--log-target=stderr", "-F",
                                         (dir_ / "server.pa").string()});
    if (!child.ok()) {
        why = child.error();
        return false;
    }
    server_ = std::move(child.value());
    // Polls every 100 ms for up to 60 s, and gives up early once the daemon has exited.
    for (auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;) {
        if (pactl_ok()) return true;
        if (server_->exited()) break;
        std::this_thread::sleep_for(100ms);
    }
    why = "pulseaudio did not come up";
    return false;
}

PulseServer::~PulseServer() { server_.reset(); }

MonitorRecorder::MonitorRecorder(const std::string& sink, const std::filesystem::path& out, unsigned rate)
    : sink_(sink), out_(out) {
    std::vector<std::string> args{"/usr/bin/parec",      "--device=" + sink + ".monitor",
                                  "--format=float32le",  "--channels=1",
                                  fmt::format("--rate={}", rate), "--latency-msec=10",
                                  "--client-name=monitor-" + sink, "--raw"};
    std::vector<char*> argv;
    // The pointers lead into the strings of `args`, which must not change until the spawn is done.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 of the child becomes the file. Truncating drops an earlier recording, whose
    // samples would otherwise count as new ones.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // `pid_` at -1 marks that no recorder runs; stop() must then skip the signal, as kill() with
    // -1 reaches every process we may signal.
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

bool MonitorRecorder::wait_connected() {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;) {
        // Recording has begun once the file receives samples.
        std::error_code ec;
        if (std::filesystem::file_size(out_, ec) > 0) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::vector<float> MonitorRecorder::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGINT);
        // Waiting for the recorder to end makes sure that the file is complete before it is read,
        // and leaves no zombie.
        int st = 0;
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
    }
    std::ifstream in(out_, std::ios::binary);
    std::vector<char> bytes{std::istreambuf_iterator<char>(in), {}};
    // Four bytes make one mono float sample. The division drops a sample cut off at the end: 10
    // bytes give 2 samples.
    std::vector<float> s(bytes.size() / 4);
    std::memcpy(s.data(), bytes.data(), s.size() * 4);
    return s;
}

MonitorRecorder::~MonitorRecorder() {
    if (pid_ > 0) stop();
}

// `first` equal to the size means nothing loud was found yet. Quiet samples between loud ones
// belong to the span: {0, 0.5, 0, -0.5} with threshold 0.1 gives {1, 4}.
std::pair<std::size_t, std::size_t> loud_span(const std::vector<float>& s, float threshold) {
    std::size_t first = s.size(), last = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::fabs(s[i]) > threshold) {
            if (first == s.size()) first = i;
            last = i + 1;
        }
    }
    if (first == s.size()) return {0, 0};
    return {first, last};
}

}  // namespace tolvany::test
