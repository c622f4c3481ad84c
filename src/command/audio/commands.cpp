// Adapters of the audio commands.
#include <fmt/format.h>

#include "command/audio/audio_commands.hpp"
#include "command/audio/audio_device.hpp"
#include "command/audio/modify.hpp"
#include "command/audio/playback.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace {

// The same kParamsFields table feeds the duplicate check here and the reader in decode_params, so
// a new parameter needs its entry there as well as a struct member and a read.
audio::AudioModificationParams params_arg(const Args& a) {
    a.no_duplicate_fields("params", audio::kParamsFields);
    return a.record<audio::AudioModificationParams>("params", audio::decode_params);
}

}  // namespace

Reply cmd_get_audio_devices(const Call&) { return to_reply(audio::get_audio_devices(platform::audio::system_output())); }

Reply cmd_set_default_audio_device(const Call& call) {
    Args a(call.args, "set_default_audio_device");
    return to_reply(audio::set_default_audio_device(platform::audio::system_output(), a.text("deviceId")));
}

Reply cmd_play_output_device(const Call& call) {
    Args a(call.args, "play_output_device");
    auto device = a.opt_text("deviceName");
    auto path = a.opt_text("mp3Path");
    auto r = audio::play_output_device(platform::audio::system_output(), device, path);
    // There are three outcomes: an error, a notice text sent as a JSON string, or null after a
    // full play. A cut file is therefore still a success.
    if (!r) return Reply::error(r.error());
    return r.value() ? Reply::value(json_string(*r.value())) : Reply::null();
}

Reply cmd_modify_audio(const Call& call) {
    Args a(call.args, "modify_audio");
    // Reading into locals fixes the order inputPath, outputPath, params. As arguments of one call
    // they would be evaluated in an unspecified order, and with several bad fields the one
    // reported could vary.
    auto in = a.text("inputPath");
    auto out = a.text("outputPath");
    auto p = params_arg(a);
    return to_reply(audio::modify_audio(in, out, p));
}

Reply cmd_batch_modify_audio(const Call& call) {
    Args a(call.args, "batch_modify_audio");
    auto inputs = a.texts("inputFiles");
    auto dir = a.text("outputDir");
    auto p = params_arg(a);
    return to_reply(audio::batch_modify_audio(inputs, dir, p));
}

Reply cmd_get_audio_info(const Call& call) {
    Args a(call.args, "get_audio_info");
    return to_reply(audio::get_audio_info(a.text("filePath")));
}

}  // namespace tolvany
