// http_request with a binary reply of 20 MB from a local server, from call to reply text, side by side
// with curl downloading the same bytes from the same server (the curl program, and libcurl in process).
#include <benchmark/benchmark.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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
    // The socket is bound to loopback with port 0, which lets the kernel pick a free port, so that
    // runs do not collide on a fixed one.
    BodyServer() {
        std::string body(kBodySize, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
        // Head and body are joined once into one string. The connection threads just read it, so
        // they need no lock, and serving a request costs no more than the writes.
        reply_ = fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: {}\r\n"
                             "Connection: close\r\n\r\n",
                             body.size()) +
                 body;
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 16);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        // getsockname has replaced the 0 in the address with the port the kernel chose; it comes
        // in network byte order.
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) return;
                // A thread for each connection keeps accept free for the next client. The
                // descriptor is captured by value because c is gone when the loop goes round.
                std::thread([this, c] {
                    char buf[4096];
                    std::string head;
                    // The search runs over all that has arrived, because the blank line that ends
                    // the head may be split between two reads.
                    while (head.find("\r\n\r\n") == std::string::npos) {
                        ssize_t n = ::read(c, buf, sizeof buf);
                        if (n <= 0) break;
                        head.append(buf, static_cast<std::size_t>(n));
                    }
                    std::size_t off = 0;
                    while (off < reply_.size()) {
                        // A write may take a part of what is left, so the offset moves by what was
                        // taken: if 65536 bytes go out first, the next write starts at 65536.
                        ssize_t n = ::write(c, reply_.data() + off, reply_.size() - off);
                        if (n <= 0) break;
                        off += static_cast<std::size_t>(n);
                    }
                    ::close(c);
                }).detach();
            }
        });
        // The accept loop runs until the process ends. Destroying a std::thread that is still
        // joinable would call std::terminate.
        thread_.detach();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/body.bin", port_); }

private:
    std::string reply_;
    int fd_ = -1;
    int port_ = 0;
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

// Wall time is used because much of the work is done in other threads, or in a child process,
// which the CPU time of the benchmark's own thread would leave out.
BENCHMARK(BM_HttpRequestBinary20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_CurlProgram20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_LibcurlInProcess20MB)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
