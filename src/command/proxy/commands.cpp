// Adapters of the proxy manager commands.
#include <set>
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
namespace {

// The record decoder sees parsed JSON, where a repeated member has already been merged away, so the
// raw text is checked for one first.
class DuplicateFinder : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string duplicate;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool key(string_t& k) override {
        if (keys_.size() == 1 && duplicate.empty() && !keys_.back().insert(k).second) duplicate = k;
        return true;
    }
    bool end_object() override {
        keys_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        keys_.emplace_back();
        return true;
    }
    bool end_array() override {
        keys_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    std::vector<std::set<std::string>> keys_;
};

}  // namespace

Reply cmd_test_proxy(const Call& call) {
    Args a(call.args, "test_proxy");
    std::string link = a.text("proxy");
    if (auto raw = call.args.find("options")) {
        DuplicateFinder f;
        nlohmann::json::sax_parse(*raw, &f);
        if (!f.duplicate.empty()) a.fail("options", fmt::format("duplicate field `{}`", f.duplicate));
    }
    auto options = a.opt_record<proxy::TestProxyOptions>("options", proxy::decode_test_proxy_options);
    return to_reply(proxy::test_proxy(link, options.value_or(proxy::TestProxyOptions{})));
}

Reply cmd_cleanup_all_xray_processes(const Call&) {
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
    return to_reply(proxy::check_proxy_status(a.port("port")));
}

Reply cmd_check_multiple_proxy_status(const Call& call) {
    Args a(call.args, "check_multiple_proxy_status");
    auto ports = a.ports("ports");
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (auto port : ports) {
        auto alive = proxy::check_proxy_status(port);
        out.push_back(nlohmann::ordered_json::array({port, alive.ok() && alive.value()}));
    }
    return Reply::value(json_text(out));
}

void cleanup_core_processes() noexcept {
    try {
        proxy::core_processes().kill_all();
    } catch (...) {
    }
}

}  // namespace tolvany
