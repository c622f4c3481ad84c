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
    void post_main(std::function<void()> fn) override { fn(); }
};

NoHost g_no_host;
std::atomic<HostPort*> g_host{&g_no_host};

}  // namespace

HostPort& host() { return *g_host.load(std::memory_order_acquire); }

void set_host(HostPort* port) { g_host.store(port ? port : &g_no_host, std::memory_order_release); }

}  // namespace tolvany
