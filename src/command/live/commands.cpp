// Adapters of the live-room commands.
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/live/live_commands.hpp"
#include "command/live/room_page.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace {

Result<std::string> greet_you(const std::string& name) {
    std::printf("调用了greet_you\n");
    // Flushed at once: standard output is fully buffered when it goes to a pipe, so the line would
    // otherwise show up late.
    std::fflush(stdout);
    return fmt::format("Hello, {}! You've been greeted from C++!", name);
}

}  // namespace

Reply cmd_get_live_html(const Call& call) {
    Args a(call.args, "get_live_html");
    auto url = a.text("url");
    auto r = live::get_live_html(url);
    // Past this check r holds a value, which the dereferences below need.
    if (!r) return Reply::error(std::move(r).take_error());
    // ordered_json writes members in insertion order, so the three assignments fix the order in
    // the reply.
    nlohmann::ordered_json j;
    j["room_info"] = r->room_info;
    j["ttwid"] = r->ttwid;
    j["unique_id"] = r->unique_id;
    return Reply::value(json_text(j));
}

Reply cmd_greet_you(const Call& call) {
    Args a(call.args, "greet_you");
    return to_reply(greet_you(a.text("name")));
}

}  // namespace tolvany
