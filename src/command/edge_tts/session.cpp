// One synthesis: the upgrade request, the session over the websocket and the output file.
#include "command/edge_tts/edge_tts_command.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <vector>

#include "command/edge_tts/token.hpp"
#include "core/args.hpp"
#include "core/base64.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "core/utf8.hpp"
#include "net/ws_client.hpp"
#include "platform/atomic_file.hpp"
#include "platform/sys_error.hpp"

namespace tolvany {
namespace edge_tts {

using net::Clock;
using net::WsClient;
using net::WsMessage;

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "[edge_tts] ";
constexpr std::string_view kPath = "/consumer/speech/synthesize/readaloud/edge/v1";
constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/143.0.0.0 "
    "Safari/537.36 Edg/143.0.0.0";
constexpr std::string_view kEmptyFile = "生成的音频文件为空，SSML 可能未被服务端接受";
constexpr std::string_view kNoTurnEnd = "the connection closed before turn.end: the audio is incomplete";

// Progress output: one block per write, so lines of concurrent calls never interleave.
void log_block(std::string_view text, bool tagged = true) {
    static std::mutex mu;
    std::string line;
    line.reserve(text.size() + kTag.size() + 1);
    if (tagged) line += kTag;
    line += text;
    line += '\n';
    std::lock_guard lock(mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

// Quoted, escaped form of a text for the progress output.
std::string debug_text(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

bool visible_or_tab(std::string_view v) {
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7E))) return false;
    return true;
}
std::string header_value_text(std::string_view v) { return visible_or_tab(v) ? std::string(v) : "<binary>"; }

void random_bytes(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    thread_local std::mt19937_64 gen{std::random_device{}()};
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(gen());
}

std::array<unsigned char, 16> uuid4_bytes() {
    std::array<unsigned char, 16> b;
    random_bytes(b.data(), b.size());
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    return b;
}

std::string uuid4_text() {
    auto b = uuid4_bytes();
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

std::string websocket_key() {
    auto b = uuid4_bytes();
    return base64::encode({reinterpret_cast<const char*>(b.data()), b.size()});
}

std::uint64_t setting_number(std::string_view dotted, std::uint64_t fallback) {
    const auto* j = setting(dotted);
    if (!j || !j->is_number_unsigned()) return fallback;
    return j->get<std::uint64_t>();
}

// A setting that goes into the request line or a header as it is.
Result<std::string> request_setting(std::string_view dotted) {
    std::string v = setting_text(dotted);
    bool ok = !v.empty();
    for (unsigned char c : v)
        if (c <= 0x20 || c >= 0x7F || c == '&' || c == '#' || c == '?') ok = false;
    if (!ok) return fail("invalid setting " + std::string(dotted));
    return v;
}

// The output is written under a temporary name beside the target and renamed over it only when
// the synthesis succeeded; on any other way out the temporary file is removed.
Status create_output(platform::PendingFile& file, const std::string& target) {
    fs::path dir = fs::path(target).parent_path();
    if (!dir.empty()) {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) return fail(platform::sys_error_text(ec.value()));
    }
    return file.create(target);
}

Result<std::string> failed(std::string cause) {
    log_block("❌ TTS 失败: " + cause);
    return fail(std::move(cause));
}

// Sends the SSML frame and appends the audio of every audio message to `file` until the end
// marker arrives or the connection delivers no more messages, all within `timeout`. True when the
// end marker arrived.
Result<bool> edge_tts_receive_audio(WsClient& ws, const std::string& ssml, platform::PendingFile& file, std::uint64_t& total,
                                    std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    if (auto st = ws.send_text(ssml, deadline); !st) return fail(st.error());
    for (;;) {
        auto msg = ws.receive(deadline);
        if (!msg) return fail(msg.error());
        if (msg->kind == WsMessage::Kind::closed) return false;
        if (msg->kind == WsMessage::Kind::text) {
            if (msg->data.find("Path:turn.end") != std::string::npos) {
                log_block(fmt::format("<<< turn.end，音频写入完毕，共 {} 字节", total));
                return true;
            }
            continue;
        }
        auto payload = audio_payload(msg->data);
        if (!payload) continue;
        if (!payload->empty()) {
            if (auto st = file.append(*payload); !st) return fail(st.error());
        }
        total += payload->size();
        log_block(fmt::format("<<< 音频块 {} 字节 (累计 {} 字节)", payload->size(), total));
    }
}

}  // namespace

Result<EdgeTtsOptions> edge_tts_options(std::string_view voice, std::string_view rate, std::string_view volume) {
    EdgeTtsOptions o;
    o.voice = std::string(voice);
    o.rate = normalize_prosody_value(rate);
    o.volume = normalize_prosody_value(volume);
    o.timeout = std::chrono::milliseconds(setting_number("edge_tts.timeout_ms", 120000));
    const std::pair<const char*, const std::string*> checks[] = {
        {"voice", &o.voice}, {"rate", &o.rate}, {"volume", &o.volume}};
    for (const auto& [name, value] : checks)
        if (!safe_in_attribute(*value))
            return fail(fmt::format("invalid {} {}: it may not contain ' \" < > & or control characters", name,
                                    debug_text(*value)));
    return o;
}

std::string js_utc_date_string(std::time_t t) {
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("{} {} {:02} {:04} {:02}:{:02}:{:02} GMT+0000 (Coordinated Universal Time)", days[tm.tm_wday],
                       months[tm.tm_mon], tm.tm_mday, tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string js_utc_date_string() { return js_utc_date_string(std::time(nullptr)); }

std::string random_muid() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    return hex_upper(b);
}

std::optional<std::string_view> audio_payload(std::string_view m) {
    if (m.size() < 2) return std::nullopt;
    const std::size_t n = (std::size_t(static_cast<unsigned char>(m[0])) << 8) | static_cast<unsigned char>(m[1]);
    if (m.size() < n + 2 || n < 10) return std::nullopt;
    if (m.substr(2, n).find("Path:audio") == std::string_view::npos) return std::nullopt;
    return m.substr(n + 2);
}

Result<std::string> run_edge_tts(const std::string& text, const std::string& outputfile, const std::string& voice,
                                 const std::string& rate, const std::string& volume) {
    log_block(fmt::format("run_edge_tts 调用: text={}, outputfile={}, voice={}, rate={}, volume={}", debug_text(text),
                          outputfile, voice, rate, volume));

    auto options = edge_tts_options(voice, rate, volume);
    if (!options) return failed(options.error());
    const EdgeTtsOptions& o = *options;

    // The request.
    const std::string connection_id = uuid4_text();
    auto token = sec_ms_gec_token();
    if (!token) return failed(token.error());
    auto host = request_setting("edge_tts.host");
    if (!host) return failed(host.error());
    auto client_token = request_setting("edge_tts.trusted_client_token");
    if (!client_token) return failed(client_token.error());
    auto origin = request_setting("edge_tts.origin");
    if (!origin) return failed(origin.error());
    auto version = request_setting("edge_tts.browser_version");
    if (!version) return failed(version.error());
    const std::uint64_t port = setting_number("edge_tts.port", 443);
    if (port == 0 || port > 65535) return failed("invalid setting edge_tts.port");

    std::string authority = host->find(':') != std::string::npos && host->front() != '[' ? "[" + *host + "]" : *host;
    if (port != 443) authority += ":" + std::to_string(port);
    auto query = [&](std::string_view client, std::string_view gec) {
        return fmt::format("{}?TrustedClientToken={}&ConnectionId={}&Sec-MS-GEC={}&Sec-MS-GEC-Version=2-{}", kPath,
                           client, connection_id, gec, *version);
    };
    const std::string target = query(*client_token, *token);
    const std::string key = websocket_key();
    const std::pair<std::string_view, std::string> headers[] = {
        {"User-Agent", std::string(kUserAgent)},
        {"Origin", *origin},
        {"Pragma", "no-cache"},
        {"Cache-Control", "no-cache"},
        {"Accept-Language", "en-US,en;q=0.9"},
        {"Accept-Encoding", "gzip, deflate, br, zstd"},
        {"Cookie", "muid=" + random_muid() + ";"},
        {"Sec-WebSocket-Version", "13"},
        {"Sec-WebSocket-Key", key},
        {"Connection", "Upgrade"},
        {"Upgrade", "websocket"},
        {"Host", authority},
    };
    std::string request = "GET " + target + " HTTP/1.1\r\n";
    std::string shown = ">>> request:\nGET wss://" + authority + query("***", "***") + " HTTP/1.1";
    for (const auto& [name, value] : headers) {
        request += fmt::format("{}: {}\r\n", name, value);
        shown += fmt::format("\n  {}: {}", debug_text(name), debug_text(value));
    }
    request += "\r\n";
    log_block(shown);

    // Connecting, the upgrade and the configuration frame run under the connection limit.
    const auto connect_limit = std::chrono::milliseconds(setting_number("edge_tts.connect_timeout_ms", 30000));
    WsClient ws;
    const auto connect_deadline = Clock::now() + connect_limit;
    if (auto st = ws.open(*host, static_cast<std::uint16_t>(port), request, key, connect_deadline); !st) {
        std::string lines = "!!! WebSocket 连接失败: " + st.error();
        if (const auto& r = ws.refusal()) {
            lines += fmt::format("\n{}!!! HTTP 状态: {} {}", kTag, r->status, r->reason);
            for (const auto& [n, v] : r->headers)
                lines += fmt::format("\n{}!!! 响应头 {}: {}", kTag, n, header_value_text(v));
            if (r->body) lines += fmt::format("\n{}!!! 响应体: {}", kTag, text::utf8_lossy(*r->body));
        }
        log_block(lines);
        return failed(st.error());
    }
    std::string upgrade = "<<< upgrade headers:";
    for (const auto& [n, v] : ws.response_headers()) upgrade += fmt::format("\n{}: {}", n, header_value_text(v));
    log_block(upgrade);

    const std::string config = fmt::format(
        "X-Timestamp:{}\r\nContent-Type:application/json; charset=utf-8\r\nPath:speech.config\r\n\r\n"
        "{{\"context\":{{\"synthesis\":{{\"audio\":{{\"metadataoptions\":{{\"sentenceBoundaryEnabled\":\"false\","
        "\"wordBoundaryEnabled\":\"true\"}},\"outputFormat\":\"{}\"}}}}}}}}\r\n",
        js_utc_date_string(), o.output_format);
    log_block(">>> speech.config:\n" + config);
    if (auto st = ws.send_text(config, connect_deadline); !st) return failed(st.error());

    platform::PendingFile file;
    if (auto st = create_output(file, outputfile); !st) return failed(st.error());
    log_block("输出文件已创建: " + outputfile);

    const std::string ssml =
        fmt::format("X-RequestId:{}\r\nContent-Type:application/ssml+xml\r\nX-Timestamp:{}Z\r\nPath:ssml\r\n\r\n{}",
                    uuid4_text(), js_utc_date_string(), ssml_document(o, text));
    log_block(">>> ssml:\n" + ssml);

    std::uint64_t total = 0;
    auto turn_end = edge_tts_receive_audio(ws, ssml, file, total, o.timeout);
    if (!turn_end) return failed(turn_end.error());

    const std::uint64_t size = file.size();
    log_block(fmt::format("生成结束: {}，文件大小 {} 字节", outputfile, size));
    if (size == 0) return failed(std::string(kEmptyFile));
    if (!*turn_end) return failed(std::string(kNoTurnEnd));
    if (auto st = file.commit(); !st) return failed(st.error());
    log_block("✅ TTS 成功: " + outputfile);
    return std::string("TTS completed successfully");
}

}  // namespace edge_tts
}  // namespace tolvany
