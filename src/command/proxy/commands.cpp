// Adapters of the proxy manager commands.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/proxy/core_config.hpp"
#include "command/proxy/core_processes.hpp"
#include "command/proxy/exit_probe.hpp"
#include "command/proxy/proxy_commands.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {

Reply cmd_test_proxy(const Call& call) {
    Args a(call.args, "test_proxy");
    std::string link = a.text("proxy");
    a.no_duplicate_fields("options");
    auto options = a.opt_record<proxy::TestProxyOptions>("options", proxy::decode_test_proxy_options);
    // Without options in the call, the test runs with a default-constructed TestProxyOptions.
    return to_reply(proxy::test_proxy(link, options.value_or(proxy::TestProxyOptions{})));
}

Reply cmd_cleanup_all_xray_processes(const Call&) {
    // Acts on the shared object from core_processes(), the same one that cleanup_core_processes
    // uses.
    proxy::core_processes().kill_all();
    return Reply::null();
}

Reply cmd_cleanup_system_xray(const Call&) {
    auto loc = proxy::locate_proxy_core();
    if (!loc) return Reply::null();  // no core program: none of its processes can run
    return to_reply(proxy::sweep_system_cores(loc->program));
}

Reply cmd_check_proxy_status(const Call& call) {
    Args a(call.args, "check_proxy_status");
    // A failed check is answered as an error here, unlike in the command for several ports below.
    return to_reply(proxy::check_proxy_status(a.port("port")));
}

Reply cmd_check_multiple_proxy_status(const Call& call) {
    Args a(call.args, "check_multiple_proxy_status");
    auto ports = a.ports("ports");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    // Ports are checked one after another and answered in the order given, for example
    // [[8080,true],[8081,false]]. A check that fails counts as false, so one port cannot spoil the
    // whole answer; ok() is tested first because value() needs a result that holds one.
    for (auto port : ports) {
        auto alive = proxy::check_proxy_status(port);
        out.push_back(nlohmann::ordered_json::array({port, alive.ok() && alive.value()}));
    }
    return Reply::value(json_text(out));
}

// An exception leaving a noexcept function would end the program through std::terminate, so
// failures of the clean-up are dropped.
void cleanup_core_processes() noexcept {
    try {
        proxy::core_processes().kill_all();
    } catch (...) {
    }
}

}  // namespace tolvany
