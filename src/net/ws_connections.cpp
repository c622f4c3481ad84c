/*
 * Turns blocking calls from any thread into asynchronous work on one I/O thread. A call goes
 * through the process-wide Hub, which finds or creates a Session by id, hands it the job and waits
 * on a future that the session's strand fulfils. A session opens in fixed steps (resolve, connect,
 * TLS, upgrade), then runs a read loop, a write queue and a sink check side by side until finish()
 * takes it out of the hub's map. Since the waiting is done on futures, connect, send and close
 * must not be called from a Sink callback: that would block the very thread that has to answer.
 */
#include "net/ws_connections.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvany::net::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

class Hub;

// One connection. After start() its state is touched only on strand_, so it has no mutex. Each
// pending operation's handler holds a shared pointer to the session, which keeps it alive after
// the hub has dropped its own.
class Session : public std::enable_shared_from_this<Session> {
public:
    // The resolver, stream and timer are all built on strand_, so their handlers never overlap.
    // strand_ must therefore stay declared before them.
    Session(asio::io_context& io, ssl::context& tls, std::uint64_t id, std::shared_ptr<Sink> sink, Hub& hub)
        : id_(id), strand_(asio::make_strand(io)), resolver_(strand_), ws_(strand_, tls), timer_(strand_),
          sink_(std::move(sink)), hub_(hub) {}

    // The members are filled on the caller's thread before the dispatch hands the session to the
    // strand; nothing else uses them until then.
    void start(std::string host, std::string port, std::string target, ConnectOptions options,
               std::shared_ptr<std::promise<Status>> done) {
        host_ = std::move(host);
        port_ = std::move(port);
        target_ = std::move(target);
        options_ = std::move(options);
        done_ = std::move(done);
        asio::dispatch(strand_, [self = shared_from_this()] { self->resolve(); });
    }

    // From any thread: queue one message; `written` is fulfilled once it is on the wire.
    void post(Outgoing m, std::shared_ptr<std::promise<Status>> written) {
        asio::dispatch(strand_, [self = shared_from_this(), m = std::move(m), written]() mutable {
            // Hub::send() can look a session up just before finish() removes it. Without an answer
            // here the promise would be dropped and the caller's get() would throw broken_promise.
            if (self->ended_) {
                written->set_value(fail("WebSocket is closed"));
                return;
            }
            self->queue_.push_back({std::move(m), std::move(written)});
            if (!self->writing_) self->write_next();
        });
    }

private:
    // For failures before the connection is open. The error goes to the waiting connect() call,
    // and the sink gets no closed().
    void fail_open(const std::string& what, const error_code& ec) {
        done_->set_value(fail(fmt::format("{}: {}", what, ec.message())));
        done_.reset();
        finish();
    }

    void resolve() {
        resolver_.async_resolve(host_, port_, [self = shared_from_this()](error_code ec, tcp::resolver::results_type r) {
            if (ec) return self->fail_open("cannot resolve " + self->host_, ec);
            auto& layer = beast::get_lowest_layer(self->ws_);
            // One limit for the TCP connect and the TLS handshake together; name resolution is
            // outside it. The upgrade then gets its own limit of the same length, so with the
            // default 30 s these steps can take up to 60 s after resolving.
            layer.expires_after(self->options_.handshake_timeout);
            layer.async_connect(r, [self](error_code ec, const tcp::endpoint&) { self->tls_handshake(ec); });
        });
    }

    void tls_handshake(error_code ec) {
        if (ec) return fail_open("cannot connect", ec);
        SSL* s = ws_.next_layer().native_handle();
        error_code addr_ec;
        asio::ip::make_address(host_, addr_ec);
        // An address that does not parse as an IP is a host name: it is sent as SNI and matched
        // against the certificate's names. SNI does not allow IP literals, so those are only
        // matched against the certificate's IP entries.
        if (addr_ec) {
            SSL_set_tlsext_host_name(s, host_.c_str());
            SSL_set1_host(s, host_.c_str());
        } else {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s), host_.c_str());
        }
        ws_.next_layer().set_verify_mode(ssl::verify_peer);
        ws_.next_layer().async_handshake(ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
            self->ws_handshake(ec);
        });
    }

    void ws_handshake(error_code ec) {
        if (ec) return fail_open("TLS handshake failed", ec);
        // The websocket stream runs its own timers from here on. The TCP layer's expiry has to be
        // off, or it would still fire and cut the open connection.
        beast::get_lowest_layer(ws_).expires_never();
        ws::stream_base::timeout t{};
        t.handshake_timeout = options_.handshake_timeout;
        t.idle_timeout = options_.idle_timeout;
        t.keep_alive_pings = true;
        ws_.set_option(t);
        ws_.set_option(ws::stream_base::decorator([headers = options_.headers](ws::request_type& req) {
            // set() replaces a field of the same name, so of two equal names in the options the
            // last one is sent.
            for (const auto& [name, value] : headers) req.set(name, value);
        }));
        // Beast throws for a write buffer under 8 bytes, so a request for 4 becomes 8; 0 leaves
        // the default alone.
        if (options_.write_buffer_size) ws_.write_buffer_bytes(std::max<std::size_t>(options_.write_buffer_size, 8));
        // 64 MiB. A larger message fails the read, and the sink sees closed(1006).
        ws_.read_message_max(64u << 20);
        // Captures a plain pointer because the stream stores this callback: a shared pointer would
        // make the session own itself and never be freed.
        ws_.control_callback([this](ws::frame_type kind, beast::string_view payload) {
            if (kind == ws::frame_type::ping) sink_->ping(std::string(payload));
            else if (kind == ws::frame_type::pong) sink_->pong(std::string(payload));
        });
        // An IPv6 address gets its brackets back and the default port is left out: "::1" with 8443
        // gives "[::1]:8443", "example.org" with 443 stays "example.org".
        std::string host_header = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
        if (port_ != "443") host_header += ":" + port_;
        ws_.async_handshake(host_header, target_, [self = shared_from_this()](error_code ec) { self->opened(ec); });
    }

    void opened(error_code ec) {
        if (ec) return fail_open("websocket handshake failed", ec);
        done_->set_value(ok_status());
        done_.reset();
        // Reading starts on the I/O thread while connect() may still be returning, so a sink can
        // get its first message before the caller knows the id.
        read();
        check_sink();
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->ended(ec);
            auto data = self->buffer_.data();
            // flat_buffer keeps its content in one contiguous block, so one pointer and a size
            // cover the whole message.
            const auto* p = static_cast<const std::uint8_t*>(data.data());
            bool alive;
            if (self->ws_.got_text()) {
                alive = self->sink_->text(std::string(reinterpret_cast<const char*>(p), data.size()));
            } else {
                alive = self->sink_->binary(std::vector<std::uint8_t>(p, p + data.size()));
            }
            // async_read appends to the buffer; without this the next message would arrive with
            // the previous one in front of it.
            self->buffer_.consume(self->buffer_.size());
            if (!alive) return self->page_gone();
            self->read();
        });
    }

    void ended(error_code ec) {
        if (ec == ws::error::closed) {
            auto r = ws_.reason();
            sink_->closed(r.code ? r.code : 1005, std::string(r.reason.c_str()));
        } else {
            sink_->closed(1006, "");
        }
        finish();
    }

    // The page has gone: close with 1001 through the write queue (one write at a time).
    void page_gone() {
        if (closing_ || ended_) return;
        Outgoing m;
        m.kind = Outgoing::Kind::close;
        m.code = 1001;
        m.reason = "page gone";
        queue_.push_back({std::move(m), std::make_shared<std::promise<Status>>()});
        if (!writing_) write_next();
    }

    // Polls the sink on a timer that re-arms itself, because a read notices a gone receiver only
    // when a message arrives. finish() cancels the timer, which ends the chain through the error
    // code.
    void check_sink() {
        timer_.expires_after(options_.sink_check);
        timer_.async_wait([self = shared_from_this()](error_code ec) {
            if (ec || self->ended_) return;
            if (!self->sink_->alive()) return self->page_gone();
            self->check_sink();
        });
    }

    // Starts the message at the front of the queue; its completion handler starts the next. Beast
    // forbids overlapping writes on a stream, and writing_ tells post() whether a chain is already
    // running.
    void write_next() {
        if (queue_.empty() || ended_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // A deque keeps references to its elements valid on push_back, so post() can add messages
        // while this one is being written.
        auto& front = queue_.front();
        // The default argument lets the ping, pong and close handlers, which get no byte count,
        // share this lambda.
        auto done = [self = shared_from_this()](error_code ec, std::size_t = 0) {
            // finish() has already answered and cleared the queue, and nothing is queued once
            // ended_ is set. Setting a promise twice would throw.
            if (self->queue_.empty()) {  // finished meanwhile; its promises are answered
                self->writing_ = false;
                return;
            }
            auto item = std::move(self->queue_.front());
            self->queue_.pop_front();
            item.second->set_value(ec ? Status(fail(ec.message())) : ok_status());
            self->write_next();
        };
        const Outgoing& m = front.first;
        switch (m.kind) {
            case Outgoing::Kind::text:
                ws_.text(true);
                ws_.async_write(asio::buffer(m.data), done);
                break;
            case Outgoing::Kind::binary:
                ws_.binary(true);
                ws_.async_write(asio::buffer(m.data), done);
                break;
            case Outgoing::Kind::ping:
                // A control frame carries at most 125 bytes, so a longer payload is cut.
                ws_.async_ping(ws::ping_data(m.data.substr(0, 125).c_str()), [done](error_code ec) { done(ec); });
                break;
            case Outgoing::Kind::pong:
                ws_.async_pong(ws::ping_data(m.data.substr(0, 125).c_str()), [done](error_code ec) { done(ec); });
                break;
            case Outgoing::Kind::close:
                closing_ = true;
                ws::close_reason r(static_cast<ws::close_code>(m.code));
                // The close code takes 2 of the 125 bytes, which leaves 123 for the reason.
                r.reason = m.reason.substr(0, 123);
                ws_.async_close(r, [done](error_code ec) { done(ec); });
                break;
        }
    }

    // Defined after Hub, because it calls a member of it.
    void finish();

    std::uint64_t id_;
    asio::strand<asio::io_context::executor_type> strand_;
    tcp::resolver resolver_;
    ws::stream<beast::ssl_stream<beast::tcp_stream>> ws_;
    asio::steady_timer timer_;
    std::shared_ptr<Sink> sink_;
    Hub& hub_;
    std::string host_, port_, target_;
    ConnectOptions options_;
    // Set only while opening; reset as soon as connect() has its answer.
    std::shared_ptr<std::promise<Status>> done_;
    beast::flat_buffer buffer_;
    std::deque<std::pair<Outgoing, std::shared_ptr<std::promise<Status>>>> queue_;
    bool writing_ = false;
    bool closing_ = false;
    bool ended_ = false;
};

// Owns the I/O context, its thread and the sessions by id. mu_ guards next_ and sessions_ only,
// and is never held while waiting on a future: the I/O thread takes it in remove(), so that would
// deadlock.
class Hub {
public:
    // The work guard keeps run() from returning while there are no connections.
    Hub() : tls_(ssl::context::tls_client), guard_(asio::make_work_guard(io_)) {
        tls_.set_default_verify_paths();
        tls_.set_verify_mode(ssl::verify_peer);
        std::thread([this] { io_.run(); }).detach();
    }

    Result<std::uint64_t> connect(const std::string& url, const ConnectOptions& options, std::shared_ptr<Sink> sink) {
        auto u = boost::urls::parse_uri(url);
        if (!u) return fail(fmt::format("invalid websocket address: {}", u.error().message()));
        std::string scheme = text::ascii_lower(u->scheme());
        if (scheme != "wss") return fail(fmt::format("unsupported websocket scheme: {}", scheme));
        std::string host = u->host_address();
        if (host.empty()) return fail("invalid websocket address: no host");
        std::string port = u->has_port() ? std::string(u->port()) : "443";
        std::string target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
        if (u->has_query()) target += "?" + std::string(u->encoded_query());
        std::uint64_t id;
        std::shared_ptr<Session> s;
        {
            std::lock_guard lock(mu_);
            id = next_++;
            s = std::make_shared<Session>(io_, tls_, id, std::move(sink), *this);
            sessions_[id] = s;
        }
        auto done = std::make_shared<std::promise<Status>>();
        auto fut = done->get_future();
        s->start(host, port, target, options, done);
        Status st = fut.get();
        if (!st) return fail(std::move(st).take_error());
        return id;
    }

    Status send(std::uint64_t id, Outgoing m) {
        // The copied pointer keeps the session alive after the lock is released, even if finish()
        // removes it meanwhile.
        std::shared_ptr<Session> s;
        {
            std::lock_guard lock(mu_);
            auto it = sessions_.find(id);
            if (it != sessions_.end()) s = it->second;
        }
        if (!s) return fail(fmt::format("websocket connection {} not found", id));
        auto written = std::make_shared<std::promise<Status>>();
        auto fut = written->get_future();
        s->post(std::move(m), written);
        return fut.get();
    }

    void remove(std::uint64_t id) {
        std::lock_guard lock(mu_);
        sessions_.erase(id);
    }

    std::size_t count() {
        std::lock_guard lock(mu_);
        return sessions_.size();
    }

private:
    asio::io_context io_;
    ssl::context tls_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::mutex mu_;
    std::uint64_t next_ = 1;
    std::map<std::uint64_t, std::shared_ptr<Session>> sessions_;
};

// Runs once, whether opening failed or reading ended. It answers every queued sender, including
// the one whose write is in progress, so that none waits forever. Removing the session from the
// hub drops the map's reference; the handler that led here still holds one.
void Session::finish() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    for (auto& [m, p] : queue_) p->set_value(fail("WebSocket is closed"));
    queue_.clear();
    error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
    hub_.remove(id_);
}

// Lives for the whole process; its I/O thread is never joined.
Hub& hub() {
    // Allocated and never deleted, so no static destructor takes the context away from the
    // detached thread at exit.
    static Hub* h = new Hub();
    return *h;
}

}  // namespace

Result<std::uint64_t> connect(const std::string& url, const ConnectOptions& options, std::shared_ptr<Sink> sink) {
    return hub().connect(url, options, std::move(sink));
}

Status send(std::uint64_t id, Outgoing message) { return hub().send(id, std::move(message)); }

// The close takes its place in the queue, so messages posted earlier are written first.
Status close(std::uint64_t id, std::uint16_t code, std::string reason) {
    Outgoing m;
    m.kind = Outgoing::Kind::close;
    m.code = code;
    m.reason = std::move(reason);
    return hub().send(id, std::move(m));
}

std::size_t open_connections() { return hub().count(); }

}  // namespace tolvany::net::ws
