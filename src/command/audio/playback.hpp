#pragma once
// Playing a test tone or an mp3 file on one output device, answering once it has been played out.
#include <chrono>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "platform/audio_output.hpp"

namespace tolvany::audio {

// Files play for at most this long.
inline constexpr std::chrono::seconds kPlayCap{60};
inline constexpr const char* kCutNotice = "音频超过 60 秒，只播放了前 60 秒";

// Plays on `device_name` (trimmed; blank counts as absent), else the saved device, else the system's
// default. Without `mp3_path` a 1.5 s 440 Hz tone at amplitude 0.2; else the whole file, up to the
// cap. Answers nullopt after a full play, kCutNotice when the file was cut at the cap.
Result<std::optional<std::string>> play_output_device(platform::audio::Output& out,
                                                      const std::optional<std::string>& device_name,
                                                      const std::optional<std::string>& mp3_path);

}  // namespace tolvany::audio
