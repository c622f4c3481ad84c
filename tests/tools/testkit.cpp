#include "testkit.hpp"

#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "main/commands.hpp"
#include "core/reply.hpp"

namespace tolvany::test {
namespace {

class WaitingSink final : public ReplySink {
public:
    void deliver(Reply r) override {
        std::lock_guard lock(mu_);
        if (reply_) {
            ++extra_;
            return;
        }
        reply_ = std::move(r);
        cv_.notify_all();
    }
    std::optional<Reply> wait(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, timeout, [this] { return reply_.has_value(); });
        return std::move(reply_);
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Reply> reply_;
    int extra_ = 0;
};

}  // namespace

Reply call(std::string_view cmd, std::string_view args_json, std::chrono::milliseconds timeout, std::string window) {
    std::string why;
    auto obj = RawObject::parse(std::string(args_json), &why);
    if (!obj) throw std::invalid_argument("test call arguments are not a JSON object: " + why);
    auto sink = std::make_shared<WaitingSink>();
    Call c;
    c.cmd = std::string(cmd);
    c.args = std::move(*obj);
    c.window = WindowRef{std::move(window)};
    c.sink = sink;
    invoke_handler(std::move(c));
    auto r = sink->wait(timeout);
    if (!r) return Reply::error("<no reply>");
    // Byte lists read as the JSON array the page would see without octets.
    to_json_payload(*r);
    return std::move(*r);
}

TempDir::TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvany-test-XXXXXX").string();
    // mkdtemp writes the real name over the six X characters, so `tmpl` is the folder's path only
    // after this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // With an error code remove_all reports a failure without throwing a filesystem error out of
    // the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

int bind_loopback(int backlog, std::uint16_t* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("bind failed");
    if (backlog > 0) ::listen(fd, backlog);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

void read_request_head(int fd) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::filesystem::path source_dir() {
    // An empty variable counts as unset. The fallback climbs from tests/tools/testkit.cpp by three
    // levels to the root.
    if (const char* s = std::getenv("TOLVANY_SOURCE_DIR"); s && *s) return s;
    return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path();
}

namespace {
std::string proc_stat(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string s;
    std::getline(in, s);
    auto close = s.rfind(')');
    return close == std::string::npos || close + 2 > s.size() ? std::string() : s.substr(close + 2);
}
}  // namespace

long proc_stat_field(int pid, int n) {
    std::istringstream fields(proc_stat(pid));
    std::string f;
    for (int i = 1; i <= n && fields >> f; ++i)
        if (i == n) return f == "?" ? -1 : std::stol(f);
    return -1;
}

bool process_running(int pid) {
    auto rest = proc_stat(pid);
    return !rest.empty() && rest[0] != 'Z' && rest[0] != 'X';
}

}  // namespace tolvany::test
