#include "command/edge_tts/ws_client.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/runtime.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::edge_tts {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

namespace {

constexpr const char* kTimedOut = "Operation timed out";

// The TLS configuration is the same for every call: trust the system store, or the file named by
// SSL_CERT_FILE (OpenSSL's default paths honour it). Connections are never shared.
ssl::context& tls_context() {
    static ssl::context* ctx = [] {
        auto* c = new ssl::context(ssl::context::tls_client);
        c->set_default_verify_paths();
        c->set_verify_mode(ssl::verify_peer);
        return c;
    }();
    return *ctx;
}

std::string io_error_text(const error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return "IO error: " + platform::sys_error_text(ec.value());
    return "IO error: " + ec.message();
}

bool is_eof(const error_code& ec) {
    return ec == asio::error::eof || ec == ssl::error::stream_truncated || ec == http::error::end_of_stream ||
           ec == http::error::partial_message;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// True when the comma-separated header value holds `token` (ASCII case ignored).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        auto part = value.substr(0, comma);
        while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
        while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
        if (iequals(part, token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

std::string accept_for(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    return base64_encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

Status protocol_error(std::string_view what) { return fail("WebSocket protocol error: " + std::string(what)); }

// The addresses of host:port. An address literal needs no lookup; a name is looked up on the
// blocking pool, so that a call starts no resolver thread of its own, and the wait for it ends at
// the deadline (a lookup still running then finishes on its own and is dropped).
struct Lookup {
    std::vector<tcp::endpoint> endpoints;
    error_code ec;
    bool timed_out = false;
};

Lookup look_up(const std::string& host, std::uint16_t port, Clock::time_point deadline) {
    Lookup out;
    error_code addr_ec;
    auto addr = asio::ip::make_address(host, addr_ec);
    if (!addr_ec) {
        out.endpoints.emplace_back(addr, port);
        return out;
    }
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
        Lookup result;
    };
    auto shared = std::make_shared<Shared>();
    rt::spawn_blocking([shared, host, port] {
        Lookup r;
        asio::io_context ioc{1};
        tcp::resolver resolver(ioc);
        auto found = resolver.resolve(host, std::to_string(port), r.ec);
        if (!r.ec)
            for (const auto& e : found) r.endpoints.push_back(e.endpoint());
        std::lock_guard lock(shared->mu);
        shared->result = std::move(r);
        shared->done = true;
        shared->cv.notify_one();
    });
    std::unique_lock lock(shared->mu);
    if (!shared->cv.wait_until(lock, deadline, [&] { return shared->done; })) {
        out.timed_out = true;
        return out;
    }
    return std::move(shared->result);
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto at = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], table[v & 63]};
    }
    if (bytes.size() - i == 1) {
        std::uint32_t v = at(i) << 16;
        out += {table[v >> 18], table[(v >> 12) & 63], '=', '='};
    } else if (bytes.size() - i == 2) {
        std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
        out += {table[v >> 18], table[(v >> 12) & 63], table[(v >> 6) & 63], '='};
    }
    return out;
}

struct WsClient::Impl {
    asio::io_context ioc{1};
    ssl::stream<tcp::socket> stream{ioc, tls_context()};
    boost::beast::flat_buffer buf;
    bool timed_out = false;
    bool open = false;

    // Starts one asynchronous operation and runs it to completion or until the deadline; at the
    // deadline the socket is closed, which ends the operation, and timed_out is set.
    template <class Start>
    error_code run(Start&& start, Clock::time_point deadline) {
        if (timed_out) return asio::error::timed_out;
        bool done = false;
        error_code result;
        start([&](const error_code& ec, auto&&...) {
            result = ec;
            done = true;
        });
        ioc.restart();
        ioc.run_until(deadline);
        if (!done) {
            timed_out = true;
            error_code ignored;
            stream.lowest_layer().close(ignored);
            ioc.restart();
            ioc.run();
        }
        return timed_out ? error_code(asio::error::timed_out) : result;
    }

    // Makes at least n bytes available in buf.
    Status need(std::size_t n, Clock::time_point deadline) {
        while (buf.size() < n) {
            std::size_t got = 0;
            auto ec = run(
                [&](auto handler) {
                    stream.async_read_some(buf.prepare(std::max<std::size_t>(n - buf.size(), 16384)),
                                           [&, handler](const error_code& e, std::size_t k) mutable {
                                               got = k;
                                               handler(e);
                                           });
                },
                deadline);
            buf.commit(got);
            if (timed_out) return fail(kTimedOut);
            if (ec && buf.size() >= n) break;
            if (is_eof(ec)) return protocol_error("Connection reset without closing handshake");
            if (ec) return fail(io_error_text(ec));
        }
        return ok_status();
    }

    Status send_frame(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
        std::string frame;
        frame.reserve(payload.size() + 14);
        frame.push_back(static_cast<char>(0x80 | opcode));
        const std::size_t n = payload.size();
        if (n < 126) {
            frame.push_back(static_cast<char>(0x80 | n));
        } else if (n <= 0xFFFF) {
            frame.push_back(static_cast<char>(0x80 | 126));
            frame.push_back(static_cast<char>(n >> 8));
            frame.push_back(static_cast<char>(n & 0xFF));
        } else {
            frame.push_back(static_cast<char>(0x80 | 127));
            for (int s = 56; s >= 0; s -= 8) frame.push_back(static_cast<char>((std::uint64_t(n) >> s) & 0xFF));
        }
        unsigned char mask[4];
        if (RAND_bytes(mask, sizeof mask) != 1) return fail("could not make a frame mask");
        frame.append(reinterpret_cast<const char*>(mask), 4);
        const std::size_t start = frame.size();
        frame.append(payload);
        for (std::size_t i = 0; i < n; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i & 3]);
        auto ec = run([&](auto handler) { asio::async_write(stream, asio::buffer(frame), handler); }, deadline);
        if (timed_out) return fail(kTimedOut);
        if (is_eof(ec)) return protocol_error("Connection reset without closing handshake");
        if (ec) return fail(io_error_text(ec));
        return ok_status();
    }
};

WsClient::WsClient() : impl_(std::make_unique<Impl>()) {}

WsClient::~WsClient() {
    error_code ignored;
    impl_->stream.lowest_layer().close(ignored);
}

bool WsClient::timed_out() const { return impl_->timed_out; }

Status WsClient::open(const std::string& host, std::uint16_t port, std::string_view request, const std::string& key,
                      Clock::time_point deadline) {
    auto& s = *impl_;

    Lookup found = look_up(host, port, deadline);
    if (found.timed_out) {
        s.timed_out = true;
        return fail(kTimedOut);
    }
    if (!found.ec && found.endpoints.empty()) found.ec = asio::error::host_not_found;
    if (found.ec) return fail("IO error: failed to look up address " + host + ": " + found.ec.message());

    auto ec = s.run([&](auto handler) { asio::async_connect(s.stream.lowest_layer(), found.endpoints, handler); },
                    deadline);
    if (s.timed_out) return fail(kTimedOut);
    if (ec) return fail(io_error_text(ec));
    s.stream.lowest_layer().set_option(tcp::no_delay(true), ec);

    // Server name and host check: OpenSSL verifies the chain and that the certificate names `host`.
    SSL* ssl_handle = s.stream.native_handle();
    error_code addr_ec;
    auto addr = asio::ip::make_address(host, addr_ec);
    if (addr_ec) {
        SSL_set_tlsext_host_name(ssl_handle, host.c_str());
        SSL_set1_host(ssl_handle, host.c_str());
    } else {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), addr.to_string().c_str());
    }
    ec = s.run([&](auto handler) { s.stream.async_handshake(ssl::stream_base::client, handler); }, deadline);
    if (s.timed_out) return fail(kTimedOut);
    if (ec) {
        long verify = SSL_get_verify_result(ssl_handle);
        if (verify != X509_V_OK)
            return fail(std::string("TLS error: certificate verify failed: ") + X509_verify_cert_error_string(verify));
        if (is_eof(ec)) return fail("TLS error: the connection closed during the TLS handshake");
        if (ec.category() == asio::error::get_ssl_category()) return fail("TLS error: " + ec.message());
        return fail(io_error_text(ec));
    }

    ec =
        s.run([&](auto handler) { asio::async_write(s.stream, asio::buffer(request.data(), request.size()), handler); },
              deadline);
    if (s.timed_out) return fail(kTimedOut);
    if (ec) return fail(io_error_text(ec));

    http::response_parser<http::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    ec = s.run([&](auto handler) { http::async_read(s.stream, s.buf, parser, handler); }, deadline);
    if (s.timed_out) return fail(kTimedOut);
    if (ec && is_eof(ec) && parser.is_header_done() && !parser.is_done()) {
        // A refusal whose body runs to the end of the connection.
        error_code eof_ec;
        parser.put_eof(eof_ec);
        if (!eof_ec) ec = {};
    }
    if (ec && !parser.is_header_done()) {
        if (is_eof(ec)) return protocol_error("the connection closed before the upgrade response");
        if (ec.category() == asio::error::get_ssl_category() || ec.category() == asio::error::get_system_category() ||
            ec == asio::error::eof)
            return fail(io_error_text(ec));
        return fail("HTTP error: invalid upgrade response: " + ec.message());
    }

    const auto& res = parser.get();
    HeaderList headers;
    for (const auto& f : res.base()) headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const int status = static_cast<int>(res.result_int());

    if (status != 101) {
        HttpRefusal r;
        r.status = status;
        r.reason = std::string(res.reason());
        if (r.reason.empty()) r.reason = std::string(http::obsolete_reason(res.result()));
        r.headers = std::move(headers);
        if (!res.body().empty()) r.body = res.body();
        std::string text = "HTTP error: " + std::to_string(status) + " " + r.reason;
        refusal_ = std::move(r);
        return fail(std::move(text));
    }
    if (ec) return fail("HTTP error: invalid upgrade response: " + ec.message());

    auto field = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : headers)
            if (iequals(n, name)) return v;
        return std::nullopt;
    };
    auto upgrade = field("Upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket"))
        return protocol_error("missing \"Upgrade: websocket\" in the upgrade response");
    auto connection = field("Connection");
    if (!connection || !has_token(*connection, "upgrade"))
        return protocol_error("missing \"Connection: upgrade\" in the upgrade response");
    auto accept = field("Sec-WebSocket-Accept");
    if (!accept || *accept != accept_for(key))
        return protocol_error("wrong Sec-WebSocket-Accept in the upgrade response");
    if (field("Sec-WebSocket-Extensions")) return protocol_error("the server chose an extension that was not offered");

    response_headers_ = std::move(headers);
    s.open = true;
    return ok_status();
}

Status WsClient::send_text(std::string_view text, Clock::time_point deadline) {
    return impl_->send_frame(0x1, text, deadline);
}

Result<WsMessage> WsClient::receive(Clock::time_point deadline) {
    auto& s = *impl_;
    WsMessage msg;
    bool in_message = false;
    for (;;) {
        if (auto st = s.need(2, deadline); !st) return fail(st.error());
        const auto* p = static_cast<const unsigned char*>(s.buf.data().data());
        const bool fin = p[0] & 0x80;
        const unsigned rsv = p[0] & 0x70;
        const unsigned opcode = p[0] & 0x0F;
        const bool masked = p[1] & 0x80;
        std::uint64_t len = p[1] & 0x7F;
        std::size_t header = 2;
        if (len == 126)
            header += 2;
        else if (len == 127)
            header += 8;
        if (masked) return fail(protocol_error("Received a masked frame from server").error());
        if (rsv) return fail(protocol_error("Reserved bits are non-zero").error());
        if (auto st = s.need(header, deadline); !st) return fail(st.error());
        p = static_cast<const unsigned char*>(s.buf.data().data());
        if (header > 2) {
            len = 0;
            for (std::size_t i = 2; i < header; ++i) len = (len << 8) | p[i];
        }
        const bool control = opcode & 0x8;
        if (control && (!fin || len > 125)) return fail(protocol_error("invalid control frame").error());
        if (len > kMaxMessage || msg.data.size() + len > kMaxMessage)
            return fail(protocol_error("message larger than " + std::to_string(kMaxMessage) + " bytes").error());
        if (auto st = s.need(header + len, deadline); !st) return fail(st.error());
        p = static_cast<const unsigned char*>(s.buf.data().data());
        std::string_view payload(reinterpret_cast<const char*>(p + header), len);

        switch (opcode) {
            case 0x0:
                if (!in_message) return fail(protocol_error("continuation frame without a message").error());
                msg.data.append(payload);
                break;
            case 0x1:
            case 0x2:
                if (in_message) return fail(protocol_error("new message inside a fragmented message").error());
                in_message = true;
                msg.kind = opcode == 0x1 ? WsMessage::Kind::text : WsMessage::Kind::binary;
                msg.data.assign(payload);
                break;
            case 0x8:
                s.buf.consume(header + len);
                return WsMessage{WsMessage::Kind::closed, {}};
            case 0x9: {
                std::string body(payload);
                s.buf.consume(header + len);
                if (auto st = s.send_frame(0xA, body, deadline); !st) return fail(st.error());
                continue;
            }
            case 0xA:
                break;
            default:
                return fail(protocol_error("unknown opcode " + std::to_string(opcode)).error());
        }
        s.buf.consume(header + len);
        if (in_message && fin && !control) return msg;
    }
}

}  // namespace tolvany::edge_tts
