#pragma once
// Audio commands: output devices, playback and audio modification.
#include "core/call.hpp"

namespace tolvany {

Reply cmd_get_audio_devices(const Call& call);
Reply cmd_set_default_audio_device(const Call& call);
Reply cmd_play_output_device(const Call& call);
Reply cmd_modify_audio(const Call& call);
Reply cmd_batch_modify_audio(const Call& call);
Reply cmd_get_audio_info(const Call& call);

}  // namespace tolvany
