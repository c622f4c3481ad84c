#include "host/router.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "host/plugins/plugins.hpp"
#include "host/services/access.hpp"
#include "host/services/services.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"

namespace tolvany::routing {

bool Router::admitted(const Caller& from, const std::string& cmd, std::string* why) {
    auto grant = access::grant_for(from.page_uri, from.window.label);
    // A grant holds for the top frame of the page it names, which proves itself with the key handed
    // to that kind of page only: a frame of another origin inside it has none. The key of a granted
    // outside page also names its origin, so that it is no use to a frame it was passed to.
    bool keyed = grant == access::Grant::full
                     ? from.key == KeyKind::own
                     : from.key == KeyKind::grant && (from.origin.empty() || from.origin == access::origin_of(from.page_uri));
    bool ok = access::allows(grant, cmd) && keyed;
    if (!ok && why) *why = access::refusal(from.origin.empty() ? from.page_uri : from.origin, cmd);
    return ok;
}

void Router::route_text(std::string text, const Caller& from, std::shared_ptr<ReplySink> sink) {
    std::string why;
    auto obj = RawObject::parse(std::move(text), &why);
    if (!obj) {
        // No command is known yet, so this call holds just what a reply needs. The sink is moved
        // only inside this branch and is still there for route below.
        Call call;
        call.window = from.window;
        call.sink = std::move(sink);
        call.reply(Reply::error(fmt::format("invalid call message: {}", why)));
        return;
    }
    route(std::move(*obj), from, std::move(sink));
}

void Router::route(RawObject message, const Caller& from, std::shared_ptr<ReplySink> sink) {
    Call call;
    call.window = from.window;
    call.sink = std::move(sink);
    // Taking the envelope's members out leaves only the command's arguments in message, which
    // becomes call.args.
    auto cmd_raw = message.take("cmd");
    message.take("callback");
    message.take("error");
    // With exceptions off, malformed text gives a discarded value, and a missing cmd gives null.
    // Neither is a string, so one test covers both.
    auto cmd_json = cmd_raw ? nlohmann::json::parse(*cmd_raw, nullptr, false) : nlohmann::json();
    if (!cmd_json.is_string()) {
        call.reply(Reply::error("invalid call message: `cmd` must be a string"));
        return;
    }
    call.cmd = cmd_json.get<std::string>();
    call.args = std::move(message);

    std::string why;
    if (!admitted(from, call.cmd, &why)) {
        call.reply(Reply::error(std::move(why)));
        return;
    }
    if (call.cmd.rfind("host:", 0) == 0) {
        // The name is copied out before call is moved, because call.cmd goes with it.
        // "host:fs.mkdir" gives "fs.mkdir".
        std::string name = call.cmd.substr(5);
        host_service(std::move(call), name);
        return;
    }
    if (call.cmd.rfind("plugin:", 0) == 0) {
        std::string name = call.cmd.substr(7);
        if (const auto* p = plugins::find_plugin(name)) {
            plugins::run_plugin(*p, std::move(call));
            return;
        }
        call.reply(Reply::error(fmt::format("plugin {} not found", name)));
        return;
    }
    commands_(std::move(call));
}

void Router::host_service(Call call, std::string_view name) {
    const std::string& label = call.window.label;
    if (name == "event.listen" || name == "event.unlisten" || name == "event.emit") {
        call.reply(events_.service(label, name.substr(6), call.args));
        return;
    }
    if (name == "window.label") {
        call.reply(services::window_service(windows_, label, "label", call.args));
        return;
    }
    if (name == "settings.page") {
        call.reply(Reply::value(json_text(page_settings())));
        return;
    }
    if (name.rfind("window.", 0) == 0) {
        call.reply(services::window_service(windows_, label, name.substr(7), call.args));
        return;
    }
    // The table comes last, so a name starting with "window." never reaches it.
    if (const auto* e = services::find_service(name)) {
        services::run_service(*e, std::move(call));
        return;
    }
    call.reply(Reply::error(fmt::format("service {} not found", name)));
}

}  // namespace tolvany::routing
