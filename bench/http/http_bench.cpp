// http_request with a binary reply of 20 MB from a local server, from call to reply text, side by side
// with curl downloading the same bytes from the same server (the curl program, and libcurl in process).
// Before the timings, the peak memory of one call in a fresh process: the growth of the resident
// high-water mark over the reply's size.
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "testkit.hpp"

namespace {

using namespace tolvany;

constexpr std::size_t kBodySize = 20u << 20;

// Answers every connection with the same 20 MB body, then closes it.
class BodyServer {
public:
    BodyServer() {
        std::string body(kBodySize, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
        reply_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n",
                             body.size()) +
                 body;
        fd_ = test::bind_loopback(16, &port_);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                std::thread([this, c] {
                    test::read_request_head(c);
                    test::write_all(c, reply_);
                    ::close(c);
                }).detach();
            }
        });
        thread_.detach();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/body.bin", port_); }

private:
    std::string reply_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// Built on first use and never deleted, because the detached threads go on using its members. The
// benchmarks ask for the URL before their loops, so building the body is not timed.
BodyServer& server() {
    static auto* s = new BodyServer();
    return *s;
}

void BM_HttpRequestBinary20MB(benchmark::State& state) {
    const std::string args =
        nlohmann::json{{"req", {{"method", "GET"}, {"url", server().url()}, {"response_type", "binary"}}}}.dump();
    for (auto _ : state) {
        auto r = test::call("http_request", args);
        // A payload shorter than the body cannot hold it and counts as a failure. The message is
        // cut to 200 characters because the payload may be megabytes long.
        if (!r.ok || r.payload.size() < kBodySize) state.SkipWithError(r.payload.substr(0, 200).c_str());
        benchmark::DoNotOptimize(r.payload.data());
    }
}

void BM_CurlProgram20MB(benchmark::State& state) {
    // The noproxy option keeps curl from going through a proxy named in the environment. This
    // figure includes starting the program and waiting for its exit.
    const std::vector<std::string> argv{"/usr/bin/curl", "-s", "-o", "/dev/null", "--noproxy", "*", server().url()};
    for (auto _ : state) {
        auto r = platform::run_process(argv);
        if (!r || r->exit_code != 0) state.SkipWithError("curl failed");
    }
}

std::size_t keep(char* p, std::size_t size, std::size_t n, void* user) {
    static_cast<std::string*>(user)->append(p, size * n);
    // libcurl takes a count other than the one it passed as a write error and aborts the transfer.
    return size * n;
}

void BM_LibcurlInProcess20MB(benchmark::State& state) {
    const std::string url = server().url();
    for (auto _ : state) {
        // Body and handle are new in each pass, so the connection setup and the growth of the
        // string are part of the figure.
        std::string body;
        CURL* h = curl_easy_init();
        curl_easy_setopt(h, CURLOPT_URL, url.c_str());
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
        if (curl_easy_perform(h) != CURLE_OK || body.size() != kBodySize) state.SkipWithError("download failed");
        curl_easy_cleanup(h);
    }
}

// A line of /proc/self/status ("VmHWM", the resident high-water mark; "VmRSS"), in bytes.
std::size_t resident(const std::string& what) {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == what + ":") {
            std::size_t kb = 0;
            status >> kb;
            return kb * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

void report_peak_memory() {
    const std::string args =
        nlohmann::json{{"req", {{"method", "GET"}, {"url", server().url()}, {"response_type", "binary"}}}}.dump();
    (void)test::call("http_request", R"({"req":{"method":"GET","url":"http://127.0.0.1:9/","response_type":"binary"}})");
    std::ofstream("/proc/self/clear_refs") << "5";  // the high-water mark starts again from here
    const std::size_t before = resident("VmRSS");
    auto r = test::call("http_request", args);
    const std::size_t grown = resident("VmHWM") - before;
    std::printf("one http_request of %zu MB: reply %zu bytes, peak resident growth %.1f MB = %.2f x the reply body\n",
                kBodySize >> 20, r.payload.size(), grown / 1048576.0, double(grown) / double(kBodySize));
}

// Wall time is used because much of the work is done in other threads, or in a child process,
// which the CPU time of the benchmark's own thread would leave out.
BENCHMARK(BM_HttpRequestBinary20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlProgram20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibcurlInProcess20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
    report_peak_memory();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
