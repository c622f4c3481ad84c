#pragma once
// Output devices and the remembered choice of one of them (the settings file "audio.json" in the
// program's configuration folder). The choice never changes the system's own default device.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/result.hpp"
#include "platform/audio_output.hpp"

namespace tolvany::audio {

// Path of audio.json; creates the program's configuration folder when missing. Fails with
// "无法获取 APPDATA: {}" when there is no configuration folder (neither $XDG_CONFIG_HOME nor $HOME),
// or "创建配置目录失败: {}".
Result<std::string> audio_config_path();

// The saved device name (possibly empty), or nullopt when none is saved. The file is read as JSON:
// `selected_output_device_name`, else `selected_output_device_id`. An unreadable or malformed file,
// like a missing one, means no choice.
std::optional<std::string> load_selected_output_device();

// Writes {"selected_output_device_name":"<name>"} (no spaces; `"` and `\` escaped, so the name reads
// back unchanged). "写入配置失败: {}" on failure.
Status save_selected_output_device(const std::string& name);

// The AudioDeviceList object: devices (id, name, is_default, device_type), default_playback,
// default_recording.
Result<nlohmann::ordered_json> get_audio_devices(platform::audio::Output& out);

// Saves `device_id` (trimmed of white space) as the choice after checking that an output device has that name.
Status set_default_audio_device(platform::audio::Output& out, const std::string& device_id);

}  // namespace tolvany::audio
