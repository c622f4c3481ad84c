// The adapter of run_edge_tts.
#include "command/edge_tts/edge_tts_command.hpp"

#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {

Reply cmd_run_edge_tts(const Call& call) {
    Args a(call.args, "run_edge_tts");
    auto text = a.text("text");
    auto outputfile = a.text("outputfile");
    auto voice = a.text("voice");
    auto rate = a.text("rate");
    auto volume = a.text("volume");
    auto r = edge_tts::run_edge_tts(text, outputfile, voice, rate, volume);
    if (!r) return Reply::error("TTS failed: " + r.error());
    return to_reply(std::move(r));
}

}  // namespace tolvany
