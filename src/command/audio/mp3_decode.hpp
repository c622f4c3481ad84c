#pragma once
// MP3 decoding to signed 16-bit samples (libmpg123), as the file is read or all at once.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tolvany::audio {

// A file decoded piece by piece as its samples are asked for: it holds one read of the file and one
// piece of samples at a time, whatever the file's length. The rate and channel count are those of the
// first format the decoder reports; later changes are not followed. Decoding stops at the first
// decoder error or read error (what was decoded until then is delivered).
class Mp3Reader {
public:
    // Opens the file and decodes until its first samples. Errors: "无法打开 MP3 文件 '{path}': {system
    // error text}", and "MP3 解码失败或文件为空" when nothing can be decoded.
    static Result<std::unique_ptr<Mp3Reader>> open(const std::string& path);
    ~Mp3Reader();
    Mp3Reader(const Mp3Reader&) = delete;
    Mp3Reader& operator=(const Mp3Reader&) = delete;

    std::uint16_t channels() const { return channels_; }
    std::uint32_t rate() const { return rate_; }
    // Writes up to `frames` frames (interleaved, channels() per frame) to `out`; fewer only once the
    // data has ended (a last partial frame is dropped).
    std::size_t read(std::int16_t* out, std::size_t frames);

private:
    Mp3Reader() = default;
    bool decode_more();  // appends samples to pending_; false once nothing more can come

    int fd_ = -1;
    struct Decoder;
    std::unique_ptr<Decoder> decoder_;
    std::uint16_t channels_ = 0;
    std::uint32_t rate_ = 0;
    bool need_input_ = true;
    bool done_ = false;
    std::vector<unsigned char> input_;
    std::vector<std::int16_t> pending_;  // decoded samples not yet read, from pending_at_ on
    std::size_t pending_at_ = 0;
};

struct Pcm16 {
    std::vector<std::int16_t> samples;  // interleaved, `channels` per frame
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
};

// Decodes the whole file, with Mp3Reader's rules and errors.
Result<Pcm16> decode_mp3_file(const std::string& path);

}  // namespace tolvany::audio
