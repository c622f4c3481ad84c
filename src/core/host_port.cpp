/*
 * Keeps the process-wide pointer to the window host, with a fallback that stands in until one is
 * set. Passing null to set_host brings the fallback back, so host() has an object to return either
 * way. The pointer is not owned: an installed host must outlive its use.
 */
#include "core/host_port.hpp"

#include <atomic>
#include <thread>

namespace tolvany {
namespace {

// Used until a window host is installed: no dialogs, events dropped, main-thread jobs run inline.
class NoHost final : public HostPort {
public:
    std::optional<std::string> pick_folder() override { return std::nullopt; }
    std::optional<std::vector<std::string>> pick_files(const FileDialogOptions&) override { return std::nullopt; }
    void emit_event(const std::string&, const std::string&, const std::optional<std::string>&) override {}
    // Runs fn on the calling thread, before returning.
    void post_main(std::function<void()> fn) override { fn(); }
};

class ClosedChannel final : public PageChannel {
public:
    bool send_text(std::string) override { return false; }
    bool send_binary(std::vector<std::uint8_t>) override { return false; }
    bool open() const override { return false; }
};

NoHost g_no_host;
std::atomic<HostPort*> g_host{&g_no_host};

}  // namespace

std::shared_ptr<PageChannel> HostPort::channel(const WindowRef&, std::uint64_t) {
    return std::make_shared<ClosedChannel>();
}

std::optional<std::string> HostPort::open_external_window(const ExternalWindow& window) {
    return "no window host: cannot open the window " + window.label;
}

// Pairs with the release store in set_host, so a thread that sees a new pointer also sees the
// host's earlier set-up.
HostPort& host() { return *g_host.load(std::memory_order_acquire); }

void set_host(HostPort* port) { g_host.store(port ? port : &g_no_host, std::memory_order_release); }

}  // namespace tolvany
