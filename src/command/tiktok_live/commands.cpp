// Adapter of the TikTok stream-address lookup.
#include "command/tiktok_live/stream_lookup.hpp"
#include "command/tiktok_live/tiktok_live_commands.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {

Reply cmd_get_tiktok_live_stream_url(const Call& call) {
    Args a(call.args, "get_tiktok_live_stream_url");
    auto r = tiktok_live::get_tiktok_live_stream_url(a.text("liveUrl"));
    if (!r) return Reply::error(std::move(r).take_error());
    return Reply::value(json_text(tiktok_live::stream_url_json(*r)));
}

}  // namespace tolvany
