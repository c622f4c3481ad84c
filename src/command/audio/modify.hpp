#pragma once
// Audio modification commands. The output bytes are always the input's: the program holds no MP3
// encoder, and the page only needs a playable file at the output path.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.hpp"

namespace tolvany::audio {

struct AudioModificationParams {
    float speed = 1;
    float pitch = 0;
    float volume = 1;
    float tempo = 1;
    float reverb = 0;
    float echo = 0;
};

// The fields of AudioModificationParams in declared order.
inline constexpr std::array<std::string_view, 6> kParamsFields = {"speed", "pitch", "volume", "tempo", "reverb", "echo"};

// Object or array form; throws DecodeError ("missing field `speed`", a type reason, ...).
AudioModificationParams decode_params(const nlohmann::json& j);

// Writes the input's bytes to `output_path`, making its missing folders. The output is replaced
// through a new file in its folder and a rename, and is left untouched when it already holds those
// bytes (as it does when input and output are the same file), so a failed write never loses it.
Status modify_audio(const std::string& input_path, const std::string& output_path, const AudioModificationParams& p);

// modify_audio of each input into `output_dir`/modified_<file name>, one after another, printing
// "处理进度: i/n" after each. Stops at the first failure.
Result<std::vector<std::string>> batch_modify_audio(const std::vector<std::string>& inputs,
                                                    const std::string& output_dir, const AudioModificationParams& p);

// {"file_size", "file_path", "exists": true}; the system error text when the path cannot be queried.
Result<nlohmann::ordered_json> get_audio_info(const std::string& path);

// The last name component of a path, as batch_modify_audio takes it: trailing "/" and "." components
// are passed over; empty for "", "/" or a path ending in "..".
std::string file_name_of(std::string_view path);

}  // namespace tolvany::audio
