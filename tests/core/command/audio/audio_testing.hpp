#pragma once
// Helpers of the audio tests: generated mp3 files and a private configuration folder.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../files/files_testing.hpp"

namespace tolvany::test {

// Encodes `seconds` of a sine (or silence when freq is 0) with lame: `channels` channels at `rate` Hz.
inline std::filesystem::path make_mp3(const std::filesystem::path& out, double seconds, unsigned rate,
                                      unsigned channels, double freq = 440, double amplitude = 0.3) {
    std::filesystem::path raw = out.string() + ".raw";
    {
        std::ofstream f(raw, std::ios::binary);
        std::size_t frames = static_cast<std::size_t>(seconds * rate);
        for (std::size_t i = 0; i < frames; ++i) {
            auto v = static_cast<std::int16_t>(std::sin(2 * M_PI * freq * i / rate) * amplitude * 32767);
            for (unsigned c = 0; c < channels; ++c) f.write(reinterpret_cast<const char*>(&v), 2);
        }
    }
    std::string cmd = fmt::format(
        "lame --quiet -r --bitwidth 16 --signed --little-endian -s {} --resample {} -m {} '{}' '{}'", rate / 1000.0,
        rate / 1000.0, channels == 1 ? "m" : "j", raw.string(), out.string());
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::filesystem::remove(raw);
    return out;
}

// Points $XDG_CONFIG_HOME at a fresh folder for the life of the object.
class ConfigHome {
public:
    ConfigHome() {
        if (const char* v = std::getenv("XDG_CONFIG_HOME")) saved_ = v;
        ::setenv("XDG_CONFIG_HOME", dir_.str().c_str(), 1);
    }
    ~ConfigHome() {
        if (saved_) {
            ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
        } else {
            ::unsetenv("XDG_CONFIG_HOME");
        }
    }
    std::filesystem::path folder() const { return dir_ / "quillmere-desk"; }
    std::filesystem::path file() const { return folder() / "audio.json"; }

private:
    TempDir dir_;
    std::optional<std::string> saved_;
};

}  // namespace tolvany::test
