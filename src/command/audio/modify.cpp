/*
 * Copies audio files to new places and answers simple questions about them. The batch call derives
 * each output name from its input's last path component and hands the pair to the single-file
 * call, which makes the folder, reads the whole input into memory and writes only when the output
 * differs. Failures come back as results carrying an error text, and a batch passes on the first
 * one it meets.
 */
#include "command/audio/modify.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "core/args.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fs.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::audio {

AudioModificationParams decode_params(const nlohmann::json& j) {
    RecordReader r(j, "AudioModificationParams", {kParamsFields.begin(), kParamsFields.end()});
    AudioModificationParams p;
    p.speed = r.f32("speed");
    p.pitch = r.f32("pitch");
    p.volume = r.f32("volume");
    p.tempo = r.f32("tempo");
    p.reverb = r.f32("reverb");
    p.echo = r.f32("echo");
    return p;
}

Status modify_audio(const std::string& input_path, const std::string& output_path, const AudioModificationParams&) {
    std::string parent = std::filesystem::path(output_path).parent_path().string();
    if (!parent.empty()) {
        if (auto s = platform::create_dir_all(parent); !s) return s;
    }
    // The whole input is in memory before the output is touched, which is what lets input and
    // output be the same path.
    auto data = platform::read_bytes(input_path);
    if (!data) return fail(data.error());
    // Same bytes already there (the same file, or an earlier copy): nothing to write, nothing to risk.
    struct ::stat st{};
    // The size comparison comes first because it is cheap: the existing output is read in full
    // only when it is a regular file of equal length.
    if (platform::attributes(output_path, st) && S_ISREG(st.st_mode) &&
        static_cast<std::uint64_t>(st.st_size) == data->size()) {
        if (auto existing = platform::read_bytes(output_path); existing && *existing == *data) return ok_status();
    }
    return platform::write_whole(output_path, *data);
}

// Works from the end of the path. "a/b/./" loses its slash, then the ".", then another slash, and
// gives "b"; "a/.." gives an empty name, since its real target is not in the text.
std::string file_name_of(std::string_view path) {
    while (!path.empty()) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        auto slash = path.rfind('/');
        std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
        if (last == ".") {
            path.remove_suffix(1);
            continue;
        }
        if (last == "..") return {};
        return std::string(last);
    }
    return {};
}

Result<std::vector<std::string>> batch_modify_audio(const std::vector<std::string>& inputs,
                                                    const std::string& output_dir, const AudioModificationParams& p) {
    std::vector<std::string> written;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        std::string name = file_name_of(inputs[i]);
        // Outputs written for earlier inputs stay on disk when a later one fails, but their list
        // is not returned.
        if (name.empty()) return fail("无法获取文件名");
        std::string out = output_dir + "/modified_" + name;
        if (auto s = modify_audio(inputs[i], out, p); !s) return fail(s.error());
        written.push_back(out);
        std::printf("处理进度: %zu/%zu\n", i + 1, inputs.size());
        std::fflush(stdout);
    }
    return written;
}

Result<nlohmann::ordered_json> get_audio_info(const std::string& path) {
    // c_str() ends at the first NUL, so without this check stat would query a shorter, different
    // path.
    if (platform::has_nul(path)) return fail(platform::kNulInName);
    struct ::stat st{};
    if (::stat(path.c_str(), &st) != 0) return fail(platform::last_sys_error());
    nlohmann::ordered_json o;
    o["file_size"] = static_cast<std::uint64_t>(st.st_size);
    o["file_path"] = path;
    o["exists"] = true;
    return o;
}

}  // namespace tolvany::audio
