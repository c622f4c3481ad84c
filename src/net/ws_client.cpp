#include "net/ws_client.hpp"

#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "core/base64.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "net/ws_frames.hpp"
#include "platform/sys_error.hpp"

namespace tolvany::net {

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
    // Never freed, so it stays valid for clients destroyed during program exit. verify_peer makes
    // an untrusted chain end the handshake; the host name is set for each connection in open.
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

// True when the comma-separated header value holds `token` (ASCII case ignored).
bool has_token(std::string_view value, std::string_view token) {
    while (!value.empty()) {
        auto comma = value.find(',');
        if (text::iequals(text::trim_ows(value.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        value.remove_prefix(comma + 1);
    }
    return false;
}

// The answer the WebSocket standard expects: SHA-1 over the key and a fixed string, 20 bytes that
// become 28 Base64 characters.
std::string accept_for(const std::string& key) {
    std::string in = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
    return base64::encode({reinterpret_cast<const char*>(digest), sizeof digest});
}

std::string protocol_error(std::string_view what) { return "WebSocket protocol error: " + std::string(what); }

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
    // Owned by both sides, as the caller may leave at the deadline while the lookup still runs and
    // later writes its result here. host and port are copied into the task for the same reason.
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

struct WsClient::Impl {
    explicit Impl(WsOptions o) : options(o) {}

    WsOptions options;
    asio::io_context ioc{1};
    ssl::stream<tcp::socket> stream{ioc, tls_context()};
    bool tls = true;
    boost::beast::flat_buffer buf;
    // Never set back, so a client that missed a deadline cannot be used again.
    std::atomic<bool> timed_out{false};

    // ---- set up (the caller's thread, before the reading thread starts) ----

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
        // An io_context that has run out of work is stopped and would return at once; restart
        // makes it usable for the next step.
        ioc.restart();
        ioc.run_until(deadline);
        if (!done) {
            timed_out = true;
            error_code ignored;
            stream.lowest_layer().close(ignored);
            ioc.restart();
            // Runs the aborted handler now: it refers to done and result, which are gone once this
            // function returns.
            ioc.run();
        }
        return timed_out ? error_code(asio::error::timed_out) : result;
    }

    template <class Fn>
    void with_stream(Fn&& fn) {
        if (tls) fn(stream);
        else fn(stream.next_layer());
    }

    // ---- the connection (after open) ----

    std::thread reader;
    // Keeps ioc.run from returning while nothing is pending, such as after a close frame has
    // stopped the reads, so that posted sends still run.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<WsMessage> inbox;
    std::optional<std::string> ended;  // how the connection ended; nothing more comes
    bool abnormal = false;

    FrameReader frames{options.max_message};

    // Outgoing frames, written one after another on the reading thread.
    struct Outgoing {
        std::string frame;
        std::mutex* mu;
        std::condition_variable* cv;
        bool done = false;
        error_code ec;
        bool close_after = false;  // the socket is closed once this frame is written
    };
    std::deque<std::shared_ptr<Outgoing>> outbox;
    bool writing = false;
    // Stays set after the first failed write; later frames then fail at once with write_error.
    bool write_failed = false;
    error_code write_error;

    void finish(std::string how, bool is_abnormal) {
        std::lock_guard lock(mu);
        if (ended) return;
        ended = std::move(how);
        abnormal = is_abnormal;
        cv.notify_all();
    }

    void deliver(WsMessage m) {
        std::lock_guard lock(mu);
        inbox.push_back(std::move(m));
        cv.notify_all();
    }

    void start() {
        work.emplace(asio::make_work_guard(ioc));
        // The set-up steps left ioc stopped. The first read_more runs on the new thread, so that
        // frames already in buf are handled there too.
        ioc.restart();
        reader = std::thread([this] {
            read_more();
            ioc.run();
        });
    }

    void close_socket() {
        error_code ignored;
        stream.lowest_layer().close(ignored);
    }

    void read_more() {
        // Frames already buffered (read with the upgrade response) come first.
        if (!parse_frames()) return;
        with_stream([&](auto& s) {
            s.async_read_some(buf.prepare(16384), [this](const error_code& ec, std::size_t k) {
                // Bytes that came along with an error are parsed before the error is looked at, so
                // a close frame followed by the end of the stream counts as a normal close.
                buf.commit(k);
                if (!parse_frames()) return;
                if (ec) {
                    // cut_off sets timed_out before it closes the socket, so a read ended by it is
                    // told apart from one ended by another close.
                    if (timed_out) finish(kTimedOut, true);
                    else if (is_eof(ec) || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
                        finish(protocol_error("Connection reset without closing handshake"), true);
                    else finish(io_error_text(ec), true);
                    return;
                }
                read_more();
            });
        });
    }

    // Takes every complete frame out of buf. False when reading must stop (a close frame or an error).
    bool parse_frames() {
        std::vector<FrameEvent> events;
        const auto* data = static_cast<const char*>(buf.data().data());
        buf.consume(frames.take({data, buf.size()}, events));
        for (auto& e : events) {
            switch (e.kind) {
                case FrameEvent::Kind::message:
                    deliver(std::move(e.message));
                    break;
                case FrameEvent::Kind::ping:
                    if (auto frame = client_frame(0xA, e.message.data))
                        queue_write(std::make_shared<Outgoing>(Outgoing{*frame, nullptr, nullptr}));
                    if (options.report_control) deliver(std::move(e.message));
                    break;
                case FrameEvent::Kind::pong:
                    if (options.report_control) deliver(std::move(e.message));
                    break;
                case FrameEvent::Kind::close:
                    deliver(std::move(e.message));
                    finish("the connection was closed", false);
                    return false;
                case FrameEvent::Kind::fault:
                    return fault(e.fault, e.fault_code);
            }
        }
        return true;
    }

    // Fails the connection: a close frame with `code`, then the socket is closed.
    bool fault(const std::string& what, std::uint16_t code) {
        finish(protocol_error(what), true);
        const char payload[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        auto frame = client_frame(0x8, {payload, 2});
        if (!frame || write_failed) {
            close_socket();
            return false;
        }
        auto o = std::make_shared<Outgoing>(Outgoing{*frame, nullptr, nullptr});
        o->close_after = true;
        queue_write(std::move(o));
        return false;
    }

    // On the reading thread.
    void queue_write(std::shared_ptr<Outgoing> o) {
        if (write_failed) {
            complete(*o, write_error);
            return;
        }
        outbox.push_back(std::move(o));
        // Only one write runs at a time, as two at once would mix their bytes; a running write
        // picks up the new frame when it ends.
        if (!writing) write_next();
    }

    void write_next() {
        if (outbox.empty()) {
            writing = false;
            return;
        }
        writing = true;
        auto o = outbox.front();
        with_stream([&](auto& s) {
            asio::async_write(s, asio::buffer(o->frame), [this, o](const error_code& ec, std::size_t) {
                outbox.pop_front();
                if (o->close_after) close_socket();
                if (ec) {
                    write_failed = true;
                    write_error = ec;
                    complete(*o, ec);
                    for (auto& rest : outbox) complete(*rest, ec);
                    outbox.clear();
                    writing = false;
                    return;
                }
                complete(*o, ec);
                write_next();
            });
        });
    }

    static void complete(Outgoing& o, const error_code& ec) {
        if (!o.mu) return;  // an automatic answer: nobody waits
        std::lock_guard lock(*o.mu);
        o.ec = ec;
        o.done = true;
        // Notified under the lock: once it is released, the sender may return and destroy both mu
        // and cv.
        o.cv->notify_all();
    }

    // Ends the connection after a deadline: the socket is closed on the reading thread.
    void cut_off() {
        timed_out = true;
        asio::post(ioc, [this] { close_socket(); });
    }

    // Builds the frame on the caller's thread, posts it to the reading thread and sleeps until
    // complete is called. Several threads may send at once; frames go out in the order they were
    // posted.
    Status send(std::uint8_t opcode, std::string_view payload, Clock::time_point deadline) {
        if (timed_out) return fail(kTimedOut);
        if (!reader.joinable()) return fail(protocol_error("the connection is not open"));
        auto frame = client_frame(opcode, payload);
        if (!frame) return fail("could not make a frame mask");
        std::mutex wmu;
        std::condition_variable wcv;
        auto o = std::make_shared<Outgoing>(Outgoing{std::move(*frame), &wmu, &wcv});
        asio::post(ioc, [this, o] { queue_write(o); });
        std::unique_lock lock(wmu);
        if (!wcv.wait_until(lock, deadline, [&] { return o->done; })) {
            cut_off();
            // No deadline here: o still points at wmu and wcv, so this call must not return before
            // the handler has let go of them.
            wcv.wait(lock, [&] { return o->done; });  // the closed socket ends the write
            return fail(kTimedOut);
        }
        // Another call may have hit its deadline and closed the socket under this write.
        if (timed_out) return fail(kTimedOut);
        if (is_eof(o->ec)) return fail(protocol_error("Connection reset without closing handshake"));
        if (o->ec) return fail(io_error_text(o->ec));
        return ok_status();
    }
};

WsClient::WsClient(WsOptions options) : impl_(std::make_unique<Impl>(options)) {}

WsClient::~WsClient() {
    auto& s = *impl_;
    if (s.reader.joinable()) {
        // No close frame is sent. Closing the socket ends the pending read and write, dropping the
        // guard lets run return, and the join must come before impl_ is destroyed because the
        // thread uses it.
        asio::post(s.ioc, [&s] { s.close_socket(); });
        s.work.reset();
        s.reader.join();
    } else {
        s.close_socket();
    }
}

bool WsClient::timed_out() const { return impl_->timed_out; }

bool WsClient::ended_abnormally() const {
    std::lock_guard lock(impl_->mu);
    return impl_->timed_out || (impl_->ended && impl_->abnormal);
}

Status WsClient::open(const WsAddress& address, const HeaderList& extra, Clock::time_point deadline) {
    // The key goes both into the request and to the other overload, which needs it to check the
    // answer.
    std::string key = ws_new_key();
    return open(address.host, address.port, ws_upgrade_request(address, key, extra), key, deadline, address.tls);
}

Status WsClient::open(const std::string& host, std::uint16_t port, std::string_view request, const std::string& key,
                      Clock::time_point deadline, bool tls) {
    auto& s = *impl_;
    // The thread stays joinable after the connection has ended, so a client can be opened
    // successfully only once.
    if (s.reader.joinable()) return fail(protocol_error("the connection is already open"));
    s.tls = tls;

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

    if (tls) {
        // Server name and host check: OpenSSL verifies the chain and that the certificate names `host`.
        SSL* ssl_handle = s.stream.native_handle();
        error_code addr_ec;
        auto addr = asio::ip::make_address(host, addr_ec);
        // An address literal is checked against the certificate's IP entries instead, and no
        // server name is sent for it.
        if (addr_ec) {
            SSL_set_tlsext_host_name(ssl_handle, host.c_str());
            SSL_set1_host(ssl_handle, host.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), addr.to_string().c_str());
        }
        ec = s.run([&](auto handler) { s.stream.async_handshake(ssl::stream_base::client, handler); }, deadline);
        if (s.timed_out) return fail(kTimedOut);
        if (ec) {
            // Asked first because ec names only a failed handshake, while the verify result tells
            // why the certificate was refused.
            long verify = SSL_get_verify_result(ssl_handle);
            if (verify != X509_V_OK)
                return fail(std::string("TLS error: certificate verify failed: ") + X509_verify_cert_error_string(verify));
            if (is_eof(ec)) return fail("TLS error: the connection closed during the TLS handshake");
            if (ec.category() == asio::error::get_ssl_category()) return fail("TLS error: " + ec.message());
            return fail(io_error_text(ec));
        }
    }

    ec = s.run(
        [&](auto handler) {
            s.with_stream([&](auto& st) { asio::async_write(st, asio::buffer(request.data(), request.size()), handler); });
        },
        deadline);
    if (s.timed_out) return fail(kTimedOut);
    if (ec) return fail(io_error_text(ec));

    http::response_parser<http::string_body> parser;
    // The upgrade answer may have 64 KiB of headers and 1 MiB of body; more is a parse error.
    parser.header_limit(64 * 1024);
    parser.body_limit(1 << 20);
    ec = s.run([&](auto handler) { s.with_stream([&](auto& st) { http::async_read(st, s.buf, parser, handler); }); },
               deadline);
    if (s.timed_out) return fail(kTimedOut);
    if (ec && is_eof(ec) && parser.is_header_done() && !parser.is_done()) {
        // A refusal whose body runs to the end of the connection.
        error_code eof_ec;
        // Without a length the body ends with the connection; put_eof tells the parser so, and its
        // success clears the error.
        parser.put_eof(eof_ec);
        if (!eof_ec) ec = {};
    }
    // An error after the headers is held back: a refusal is still reported with its status and
    // whatever body came, and only a 101 fails on it further down.
    if (ec && !parser.is_header_done()) {
        if (is_eof(ec)) return fail(protocol_error("the connection closed before the upgrade response"));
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
            if (text::iequals(n, name)) return v;
        return std::nullopt;
    };
    auto upgrade = field("Upgrade");
    if (!upgrade || !text::iequals(*upgrade, "websocket"))
        return fail(protocol_error("missing \"Upgrade: websocket\" in the upgrade response"));
    auto connection = field("Connection");
    // Connection may list several tokens, such as `keep-alive, Upgrade`, so a plain comparison
    // would refuse valid answers.
    if (!connection || !has_token(*connection, "upgrade"))
        return fail(protocol_error("missing \"Connection: upgrade\" in the upgrade response"));
    auto accept = field("Sec-WebSocket-Accept");
    if (!accept || *accept != accept_for(key))
        return fail(protocol_error("wrong Sec-WebSocket-Accept in the upgrade response"));
    // Refused whatever the value, also when the caller's own extra headers asked for an extension.
    if (field("Sec-WebSocket-Extensions"))
        return fail(protocol_error("the server chose an extension that was not offered"));

    response_headers_ = std::move(headers);
    // Last, after every check: until the thread runs, send and receive refuse to work and the
    // destructor closes the socket itself.
    s.start();
    return ok_status();
}

Status WsClient::send_text(std::string_view text, Clock::time_point deadline) { return impl_->send(0x1, text, deadline); }

Status WsClient::send_binary(std::string_view bytes, Clock::time_point deadline) {
    return impl_->send(0x2, bytes, deadline);
}

Status WsClient::send_ping(std::string_view payload, Clock::time_point deadline) {
    if (payload.size() > 125) return fail(protocol_error("a control frame carries at most 125 bytes"));
    return impl_->send(0x9, payload, deadline);
}

Status WsClient::send_pong(std::string_view payload, Clock::time_point deadline) {
    if (payload.size() > 125) return fail(protocol_error("a control frame carries at most 125 bytes"));
    return impl_->send(0xA, payload, deadline);
}

Status WsClient::send_close(std::optional<std::uint16_t> code, std::string_view reason, Clock::time_point deadline) {
    std::string payload;
    if (code) {
        // High byte first, as the protocol sends it: 1000 is 0x03E8 and becomes 03 E8. The code
        // takes two of the 125 bytes, and without a code the reason is dropped.
        payload.push_back(static_cast<char>(*code >> 8));
        payload.push_back(static_cast<char>(*code & 0xFF));
        payload.append(reason);
    }
    if (payload.size() > 125) return fail(protocol_error("a control frame carries at most 125 bytes"));
    return impl_->send(0x8, payload, deadline);
}

Result<WsMessage> WsClient::receive(Clock::time_point deadline) {
    auto& s = *impl_;
    if (s.timed_out) return fail(kTimedOut);
    if (!s.reader.joinable()) return fail(protocol_error("the connection is not open"));
    std::unique_lock lock(s.mu);
    // Waits for a message or the end. A missed deadline cuts off the whole connection, not this
    // wait alone, and later calls fail at the first check even if messages are still queued.
    if (!s.cv.wait_until(lock, deadline, [&] { return !s.inbox.empty() || s.ended; })) {
        lock.unlock();
        s.cut_off();
        return fail(kTimedOut);
    }
    // Checked before ended, so messages that arrived before the end are still handed out; ended is
    // kept, and later calls on the emptied inbox fail with the same text.
    if (!s.inbox.empty()) {
        WsMessage m = std::move(s.inbox.front());
        s.inbox.pop_front();
        return m;
    }
    return fail(*s.ended);
}

}  // namespace tolvany::net
