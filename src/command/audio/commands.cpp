// Adapters of the audio commands.
#include <set>

#include <fmt/format.h>

#include "command/audio/audio_commands.hpp"
#include "command/audio/audio_device.hpp"
#include "command/audio/modify.hpp"
#include "command/audio/playback.hpp"
#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace {

// A member given twice at the top of a record's raw text (parsed JSON keeps only one of them).
class TopLevelDuplicate final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::string found;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return open(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        if (depth_ == 1 && found.empty() && !keys_.insert(k).second) found = k;
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool open() {
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    int depth_ = 0;
    std::set<std::string> keys_;
};

audio::AudioModificationParams params_arg(const Call& call, const Args& a) {
    if (auto raw = call.args.find("params")) {
        TopLevelDuplicate d;
        nlohmann::json::sax_parse(*raw, &d, nlohmann::json::input_format_t::json, false);
        if (!d.found.empty()) a.fail("params", fmt::format("duplicate field `{}`", d.found));
    }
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
    if (!r) return Reply::error(r.error());
    return r.value() ? Reply::value(json_string(*r.value())) : Reply::null();
}

Reply cmd_modify_audio(const Call& call) {
    Args a(call.args, "modify_audio");
    auto in = a.text("inputPath");
    auto out = a.text("outputPath");
    auto p = params_arg(call, a);
    return to_reply(audio::modify_audio(in, out, p));
}

Reply cmd_batch_modify_audio(const Call& call) {
    Args a(call.args, "batch_modify_audio");
    auto inputs = a.texts("inputFiles");
    auto dir = a.text("outputDir");
    auto p = params_arg(call, a);
    return to_reply(audio::batch_modify_audio(inputs, dir, p));
}

Reply cmd_get_audio_info(const Call& call) {
    Args a(call.args, "get_audio_info");
    return to_reply(audio::get_audio_info(a.text("filePath")));
}

}  // namespace tolvany
