// Adapters of the browser control commands.
#include <string>

#include "command/browser/browser_commands.hpp"
#include "command/browser/browsers.hpp"
#include "command/browser/devtools.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {

Reply cmd_start_chrome_with_proxy(const Call& call) {
    Args a(call.args, "start_chrome_with_proxy");
    auto port = a.port("proxyPort");
    auto url = a.opt_text("url");
    return to_reply(browser::start_chrome_with_proxy(port, url));
}

Reply cmd_get_available_browsers(const Call&) { return to_reply(browser::get_available_browsers()); }

Reply cmd_get_browser_user_data_dir(const Call&) {
    return to_reply(Result<std::string>(browser::browser_user_data_dir()));
}

Reply cmd_get_chrome_processes(const Call&) { return to_reply(browser::get_chrome_processes()); }

Reply cmd_kill_chrome_processes(const Call&) {
    return to_reply(Result<std::string>(browser::kill_chrome_processes()));
}

Reply cmd_check_port_status(const Call& call) {
    Args a(call.args, "check_port_status");
    return to_reply(Result<std::string>(browser::check_port_status(a.port("port"))));
}

Reply cmd_check_cdp_health(const Call& call) {
    Args a(call.args, "check_cdp_health");
    return to_reply(browser::check_cdp_health(a.opt_port("debuggingPort").value_or(browser::kHealthDefaultPort)));
}

Reply cmd_get_chrome_pages(const Call& call) {
    Args a(call.args, "get_chrome_pages");
    auto pages = browser::get_chrome_pages(a.opt_port("debuggingPort").value_or(browser::kPagesDefaultPort));
    if (!pages) return Reply::error(std::move(pages).take_error());
    return Reply::value(json_text(browser::chrome_pages_json(*pages)));
}

}  // namespace tolvany
