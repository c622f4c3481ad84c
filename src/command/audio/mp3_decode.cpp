/*
 * Turns an MP3 file into 16-bit samples by feeding raw file bytes to libmpg123 and buffering what
 * comes out. Opening sets up the decoder and runs it until one whole frame is ready, so the
 * channel count and rate are known before a caller sees the reader. After that, read() hands out
 * buffered frames and calls decode_more() when fewer than one frame is left. The whole-file
 * function is a loop over the same reader.
 */
#include "command/audio/mp3_decode.hpp"

#include <fcntl.h>
#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "platform/sys_error.hpp"

namespace tolvany::audio {
namespace {

constexpr const char* kDecodeFailed = "MP3 解码失败或文件为空";
constexpr std::size_t kReadSize = 8 * 1024;
// Samples decoded per step: a multiple of every channel count's frame, about 46 ms of stereo 44.1 kHz.
constexpr std::size_t kPieceSamples = 4096;

// The static is initialised once, even with several threads calling, and a failed start is
// remembered: every later open fails as well.
bool library_ready() {
    // mpg123_init is required once before mpg123_new on older library versions.
    static const bool ok = mpg123_init() == MPG123_OK;
    return ok;
}

}  // namespace

// Owns the mpg123 handle, which stays null if mpg123_new fails. Being defined only here keeps
// mpg123.h out of the header.
struct Mp3Reader::Decoder {
    mpg123_handle* h = nullptr;
    ~Decoder() {
        if (h) mpg123_delete(h);
    }
};

// Has to be defined in this file, after Decoder: destroying the unique_ptr needs the complete
// type.
Mp3Reader::~Mp3Reader() {
    if (fd_ >= 0) ::close(fd_);
}

Result<std::unique_ptr<Mp3Reader>> Mp3Reader::open(const std::string& path) {
    // c_str() ends at the first NUL for open(), so a name with one inside would open a different,
    // shorter path.
    if (platform::has_nul(path)) return fail(fmt::format("无法打开 MP3 文件 '{}': {}", path, platform::kNulInName));
    std::unique_ptr<Mp3Reader> r(new Mp3Reader());
    r->fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (r->fd_ < 0) return fail(fmt::format("无法打开 MP3 文件 '{}': {}", path, platform::last_sys_error()));
    if (!library_ready()) return fail(kDecodeFailed);
    r->decoder_ = std::make_unique<Decoder>();
    int err = MPG123_OK;
    // Stored in the Decoder at once, so each early return below frees the handle.
    mpg123_handle* h = r->decoder_->h = mpg123_new(nullptr, &err);
    if (!h) return fail(kDecodeFailed);
    // 16-bit output at whatever rate and channel count the stream has; no resampling.
    mpg123_param(h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the accepted formats first; the loop then allows signed 16-bit alone, which is what
    // the int16_t buffer relies on.
    mpg123_format_none(h);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i) mpg123_format(h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(h) != MPG123_OK) return fail(kDecodeFailed);
    r->input_.resize(kReadSize);
    r->pending_.reserve(kPieceSamples);
    // channels_ is 0 until the format is reported, hence the minimum of 1. A stereo stream goes on
    // until 2 samples are there.
    while (r->pending_.size() < std::max<std::size_t>(r->channels_, 1) && r->decode_more()) {
    }
    if (r->channels_ == 0 || r->pending_.size() < r->channels_) return fail(kDecodeFailed);
    return r;
}

// Loops until one call yields samples. File bytes are passed on only after the decoder has asked
// for more; otherwise it is called with no input, to drain what it already holds.
bool Mp3Reader::decode_more() {
    mpg123_handle* h = decoder_->h;
    while (!done_) {
        const unsigned char* feed = nullptr;
        std::size_t feed_size = 0;
        if (need_input_) {
            ssize_t got = ::read(fd_, input_.data(), input_.size());
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {  // end of file; a read error ends decoding too
                done_ = true;
                break;
            }
            feed = input_.data();
            feed_size = static_cast<std::size_t>(got);
            need_input_ = false;
        }
        const std::size_t at = pending_.size();
        // Grows by a full piece for the decoder to write into, then is cut to what arrived: 4608
        // bytes leave 2304 new samples.
        pending_.resize(at + kPieceSamples);
        std::size_t bytes = 0;
        int rc = mpg123_decode(h, feed, feed_size, reinterpret_cast<unsigned char*>(pending_.data() + at),
                               kPieceSamples * sizeof(std::int16_t), &bytes);
        pending_.resize(at + bytes / sizeof(std::int16_t));
        if (rc == MPG123_NEW_FORMAT) {
            if (channels_ == 0) {
                long rate = 0;
                int channels = 0, enc = 0;
                mpg123_getformat(h, &rate, &channels, &enc);
                rate_ = static_cast<std::uint32_t>(rate);
                channels_ = static_cast<std::uint16_t>(channels);
            }
        } else if (rc == MPG123_NEED_MORE) {
            need_input_ = true;
        } else if (rc != MPG123_OK) {
            done_ = true;
        }
        // Tested after the return code, so samples that come along with an error are still
        // delivered; done_ then stops the next call.
        if (bytes > 0) return true;
    }
    return false;
}

std::size_t Mp3Reader::read(std::int16_t* out, std::size_t frames) {
    if (channels_ == 0) return 0;
    std::size_t done = 0;
    while (done < frames) {
        std::size_t available = (pending_.size() - pending_at_) / channels_;
        // pending_at_ counts samples, not frames. With 5 stereo samples and pending_at_ at 4, the
        // odd one moves to the front and the next piece is appended behind it, so left and right
        // don't swap.
        if (available == 0) {
            // Keep the samples of a frame split between two pieces.
            pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pending_at_));
            pending_at_ = 0;
            if (!decode_more()) break;
            continue;
        }
        std::size_t n = std::min(available, frames - done);
        std::memcpy(out + done * channels_, pending_.data() + pending_at_, n * channels_ * sizeof(std::int16_t));
        pending_at_ += n * channels_;
        done += n;
    }
    return done;
}

Result<Pcm16> decode_mp3_file(const std::string& path) {
    auto reader = Mp3Reader::open(path);
    if (!reader) return fail(reader.error());
    Pcm16 out;
    out.channels = (*reader)->channels();
    out.rate = (*reader)->rate();
    constexpr std::size_t kFrames = 64 * 1024;
    for (;;) {
        const std::size_t at = out.samples.size();
        out.samples.resize(at + kFrames * out.channels);
        std::size_t got = (*reader)->read(out.samples.data() + at, kFrames);
        out.samples.resize(at + got * out.channels);
        // A short read is the end mark. 100000 frames come as 65536 and then 34464; a length that
        // is an exact multiple of 65536 takes one more read, which returns 0.
        if (got < kFrames) break;
    }
    return out;
}

}  // namespace tolvany::audio
