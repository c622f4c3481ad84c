/*
 * Turns an MP3 file into one block of interleaved 16-bit samples. The file is read in small
 * pieces, each piece is fed to an mpg123 handle, and the handle is drained before the next read.
 * Samples land directly in the result vector, which is kept larger than its content while decoding
 * and trimmed at the end. Two small guards release the descriptor and the handle on every return
 * path.
 */
#include "command/audio/mp3_decode.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <mpg123.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "platform/sys_error.hpp"

namespace tolvany::audio {
namespace {

// Also the answer when the library or its handle cannot be set up, so the text alone does not tell
// those cases apart.
constexpr const char* kDecodeFailed = "MP3 解码失败或文件为空";
constexpr std::size_t kReadSize = 8 * 1024;

// Owns the descriptor. A copy would close it twice, so keep it a plain local.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

struct Handle {
    mpg123_handle* h = nullptr;
    ~Handle() {
        if (h) mpg123_delete(h);
    }
};

// The static local runs the initialisation once, even with concurrent first calls, and keeps its
// result: a failure is not retried.
bool library_ready() {
    // mpg123_init is required once before mpg123_new on older library versions.
    static const bool ok = mpg123_init() == MPG123_OK;
    return ok;
}

}  // namespace

Result<Pcm16> decode_mp3_file(const std::string& path) {
    Fd f;
    if (platform::has_nul(path)) return fail(fmt::format("无法打开 MP3 文件 '{}': {}", path, platform::kNulInName));
    f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0) return fail(fmt::format("无法打开 MP3 文件 '{}': {}", path, platform::last_sys_error()));
    if (!library_ready()) return fail(kDecodeFailed);
    Handle d;
    int err = MPG123_OK;
    d.h = mpg123_new(nullptr, &err);
    if (!d.h) return fail(kDecodeFailed);
    // 16-bit output at whatever rate and channel count the stream has; no resampling.
    mpg123_param(d.h, MPG123_ADD_FLAGS, MPG123_QUIET, 0);
    // Clears the default format list first; the loop then allows signed 16-bit alone, so the bytes
    // can be stored as int16_t.
    mpg123_format_none(d.h);
    const long* rates = nullptr;
    std::size_t rate_count = 0;
    mpg123_rates(&rates, &rate_count);
    for (std::size_t i = 0; i < rate_count; ++i)
        mpg123_format(d.h, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    if (mpg123_open_feed(d.h) != MPG123_OK) return fail(kDecodeFailed);

    Pcm16 out;
    bool have_format = false;
    // Decoded straight into the result. First guess from the file's size: 16-bit stereo at 44.1 kHz
    // is about 11 times a 128 kb/s stream.
    std::size_t used = 0;
    struct ::stat st{};
    if (::fstat(f.fd, &st) == 0 && st.st_size > 0)
        out.samples.resize(std::min<std::size_t>(static_cast<std::size_t>(st.st_size) * 6, std::size_t{1} << 28));
    constexpr std::size_t kRoom = 64 * 1024;  // samples free before each decode step
    std::vector<unsigned char> in(kReadSize);
    bool done = false;
    while (!done) {
        ssize_t got = ::read(f.fd, in.data(), in.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;  // end of file; a read error ends decoding too
        const unsigned char* feed = in.data();
        std::size_t feed_size = static_cast<std::size_t>(got);
        for (;;) {
            // `used` never exceeds the size, so the subtraction cannot wrap. Starting from an
            // empty vector this gives 65536 samples; later it doubles.
            if (out.samples.size() - used < kRoom) out.samples.resize(std::max(out.samples.size() * 2, used + kRoom));
            std::size_t bytes = 0;
            int rc = mpg123_decode(d.h, feed, feed_size, reinterpret_cast<unsigned char*>(out.samples.data() + used),
                                   (out.samples.size() - used) * sizeof(std::int16_t), &bytes);
            // The piece is handed over once. Further rounds pass no input and only collect output
            // the decoder still holds; passing it again would decode it twice.
            feed = nullptr;
            feed_size = 0;
            // Counted before the return code is looked at, because samples can arrive together
            // with a request for more input.
            used += bytes / sizeof(std::int16_t);
            if (rc == MPG123_NEW_FORMAT) {
                if (!have_format) {
                    long rate = 0;
                    int channels = 0, enc = 0;
                    mpg123_getformat(d.h, &rate, &channels, &enc);
                    out.rate = static_cast<std::uint32_t>(rate);
                    out.channels = static_cast<std::uint16_t>(channels);
                    have_format = true;
                }
                continue;
            }
            if (rc == MPG123_NEED_MORE) break;
            if (rc != MPG123_OK) {
                done = true;
                break;
            }
        }
    }
    // Must come before the emptiness test: the first guess filled the vector with zeros, so it
    // would not look empty even if nothing was decoded.
    out.samples.resize(used);
    if (out.samples.capacity() > used + used / 4) out.samples.shrink_to_fit();  // a first guess far too big
    if (!have_format || out.samples.empty() || out.channels == 0) return fail(kDecodeFailed);
    return out;
}

}  // namespace tolvany::audio
