/*
 * Keeps the user's chosen output device in a small JSON file and merges that choice with the
 * devices the audio layer reports. Both loading and saving get their path from one function, which
 * also makes the folder. Listing reads the saved name first and lets it outrank the system
 * default; setting checks the wanted name against the current devices before anything is written.
 * Devices are identified by name alone, so the listing gives the same text as id and name.
 */
#include "command/audio/audio_device.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"

namespace tolvany::audio {
namespace {

constexpr const char* kProgramFolder = "quillmere-desk";
constexpr const char* kNameKey = "selected_output_device_name";
constexpr const char* kIdKey = "selected_output_device_id";

// An empty variable counts as unset. Otherwise an empty XDG_CONFIG_HOME would give the folder
// "/quillmere-desk" at the root instead of falling back to HOME.
std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::string(v);
}

// The JSON string body of `name`: `"` and `\` escaped, control characters as \u00XX, everything
// else (UTF-8 included) as it stands.
std::string escaped(const std::string& name) {
    std::string out;
    out.reserve(name.size());
    // Read as unsigned: where plain char is signed, UTF-8 bytes of 0x80 and up would be negative,
    // pass the `< 0x20` test and be escaped as control characters.
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace

Result<std::string> audio_config_path() {
    std::string base;
    if (auto x = env("XDG_CONFIG_HOME")) {
        base = *x;
    } else if (auto h = env("HOME")) {
        base = *h + "/.config";
    } else {
        return fail("无法获取 APPDATA: neither XDG_CONFIG_HOME nor HOME is set");
    }
    std::string dir = base + "/" + kProgramFolder;
    // Made only when missing: anything else in its place is left alone (writing into it then fails).
    struct ::stat st{};
    if (!platform::attributes(dir, st)) {
        if (auto s = platform::create_dir_all(dir); !s) return fail(fmt::format("创建配置目录失败: {}", s.error()));
    }
    return dir + "/audio.json";
}

std::optional<std::string> load_selected_output_device() {
    auto path = audio_config_path();
    if (!path) return std::nullopt;
    auto bytes = platform::read_bytes(*path);
    if (!bytes) return std::nullopt;
    // With exceptions turned off, malformed text gives a discarded value, which is not an object,
    // so the next check covers it too.
    auto j = nlohmann::json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!j.is_object()) return std::nullopt;
    // The name key wins by being present, whatever its value: if it holds a number, the result is
    // "no choice" and the id key is not consulted.
    const char* key = j.contains(kNameKey) ? kNameKey : kIdKey;
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

Status save_selected_output_device(const std::string& name) {
    auto path = audio_config_path();
    if (!path) return fail(path.error());
    // Doubled braces are literal ones to fmt; a device called A"B is written as
    // {"selected_output_device_name":"A\"B"}.
    std::string content = fmt::format("{{\"{}\":\"{}\"}}", kNameKey, escaped(name));
    auto s = platform::write_whole(*path, {reinterpret_cast<const std::uint8_t*>(content.data()), content.size()});
    if (!s) return fail(fmt::format("写入配置失败: {}", s.error()));
    return ok_status();
}

Result<nlohmann::ordered_json> get_audio_devices(platform::audio::Output& out) {
    auto saved = load_selected_output_device();
    auto found = out.device_list();  // one limit for the whole call
    if (!found) return fail(fmt::format("枚举输出设备失败: {}", found.error()));
    std::optional<std::string> default_name;
    if (found->default_device) default_name = found->default_device->name;

    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& d : found->devices) {
        if (!d.name) continue;
        // With a saved name the system default is ignored here. If the saved device is unplugged,
        // no entry is marked as default, yet default_playback below still carries the saved name.
        bool is_default = saved ? *d.name == *saved : (default_name && *default_name == *d.name);
        list.push_back({{"id", *d.name}, {"name", *d.name}, {"is_default", is_default}, {"device_type", "playback"}});
    }
    nlohmann::ordered_json playback = nullptr;
    if (saved) {
        playback = *saved;
    } else if (default_name) {
        playback = *default_name;
    } else if (!list.empty()) {
        // Must run before `list` is moved into the result.
        playback = list.front()["id"];
    }
    nlohmann::ordered_json result;
    result["devices"] = std::move(list);
    result["default_playback"] = std::move(playback);
    result["default_recording"] = nullptr;
    return result;
}

Status set_default_audio_device(platform::audio::Output& out, const std::string& device_id) {
    std::string name(text::trim_space(device_id));
    if (name.empty()) return fail("device_id 不能为空");
    auto devices = out.devices();
    if (!devices) return fail(fmt::format("枚举输出设备失败: {}", devices.error()));
    bool found = false;
    for (const auto& d : *devices) {
        if (d.name && *d.name == name) {
            found = true;
            break;
        }
    }
    if (!found) return fail(fmt::format("未找到输出设备: {}", name));
    return save_selected_output_device(name);
}

}  // namespace tolvany::audio
