#include "net/media_streams.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "net/http_client.hpp"

namespace tolvany::net::media {

using Clock = std::chrono::steady_clock;

struct Streams::State {
    std::mutex mu;
    std::condition_variable cv;
    Owner owner;
    std::function<bool()> owner_alive;
    std::size_t cap = 0;
    std::chrono::milliseconds idle{0};

    std::string buf;
    bool head_ready = false;
    bool headers_done = false;  // a response arrived (else a failure is the open's)
    Head head;
    bool done = false;          // the transfer is over
    std::optional<std::string> error;
    long status = 0;
    bool closed = false;        // ended from this side (close, idle, page gone)
    bool reading = false;       // a read is waiting
    Clock::time_point last_read = Clock::now();
    Clock::time_point last_owner_check = Clock::now();
    std::atomic<bool> gone{false};  // the table may drop it

    // Under `mu`: ends the stream from this side when its page has gone or stopped reading.
    void police(Clock::time_point now) {
        if (closed) return;
        if (!reading && now - last_read > idle) {
            closed = true;
            error = fmt::format("the media stream was closed: nothing was read from it for {} s", idle.count() / 1000);
        } else if (owner_alive && now - last_owner_check >= std::chrono::seconds(1)) {
            last_owner_check = now;
            if (!owner_alive()) {
                closed = true;
                error = "the media stream was closed: its page has gone";
            }
        }
        if (closed) {
            std::string().swap(buf);
            gone = true;
            cv.notify_all();
        }
    }
};

namespace {

void fill_head(Streams::State& st, const HttpResponse& got, const std::string& url) {
    st.head.status = got.status;
    st.head.url = got.effective_url.empty() ? url : got.effective_url;
    st.head.header_lines = got.header_lines;
    st.headers_done = got.headers_done;
    st.head_ready = true;
}

void run_transfer(std::shared_ptr<Streams::State> st, OpenRequest req, Limits limits) {
    HttpResponse got;
    Status sent = ok_status();
    try {
        HttpClient client;
        HttpRequest out;
        out.url = req.url;
        out.header_lines = req.header_lines;
        out.max_redirects = 10;
        out.proxy = req.proxy;
        // A forwarded GET of an endless stream may go on upstream after we close (v2ray's HTTP
        // inbound does); a tunnel ends with our connection.
        out.proxy_tunnel = true;
        out.connect_timeout_ms = static_cast<long>(limits.connect_timeout.count());
        out.on_headers = [&st, &req](const HttpResponse& r) {
            std::lock_guard lk(st->mu);
            if (st->head_ready) return;
            fill_head(*st, r, req.url);
            st->cv.notify_all();
        };
        out.body_sink = [&st](std::string_view bytes) {
            std::unique_lock lk(st->mu);
            while (!st->closed && !st->buf.empty() && st->buf.size() + bytes.size() > st->cap) {
                st->cv.wait_for(lk, std::chrono::milliseconds(250));
                st->police(Clock::now());
            }
            if (st->closed) return false;
            st->buf.append(bytes);
            st->cv.notify_all();
            return true;
        };
        out.proceed = [&st] {
            std::lock_guard lk(st->mu);
            st->police(Clock::now());
            return !st->closed;
        };
        sent = client.usable() ? client.perform(out, got) : fail("failed to create an HTTP client");
    } catch (const std::exception& e) {
        sent = fail(e.what());
    } catch (...) {
        sent = fail("the transfer failed");
    }
    std::lock_guard lk(st->mu);
    if (!st->head_ready) fill_head(*st, got, req.url);
    st->done = true;
    st->status = got.status;
    if (!sent.ok() && !st->closed) st->error = fmt::format("the media stream failed: {}", sent.error());
    st->cv.notify_all();
}

}  // namespace

Streams::Streams(Limits limits) : limits_(limits) {}

Streams::~Streams() {
    std::lock_guard lk(mu_);
    for (auto& [id, st] : table_) {
        std::lock_guard sl(st->mu);
        st->closed = true;
        st->cv.notify_all();
    }
}

Result<Head> Streams::open(OpenRequest request) {
    auto st = std::make_shared<State>();
    st->owner = request.owner;
    st->owner_alive = request.owner_alive;
    st->cap = std::max<std::size_t>(limits_.buffer_bytes, 1);
    st->idle = limits_.idle;
    std::uint64_t id = 0;
    {
        std::lock_guard lk(mu_);
        std::erase_if(table_, [](const auto& e) { return e.second->gone.load(); });
        if (table_.size() >= limits_.max_streams)
            return fail(fmt::format("too many media streams are open (at most {})", limits_.max_streams));
        id = next_++;
        table_.emplace(id, st);
    }
    std::string url = request.url;
    try {
        std::thread(run_transfer, st, std::move(request), limits_).detach();
    } catch (const std::exception& e) {
        forget(id);
        return fail(fmt::format("the media stream could not be started: {}", e.what()));
    }
    std::unique_lock lk(st->mu);
    st->reading = true;  // not idle while the open waits
    bool ready = st->cv.wait_for(lk, limits_.head_timeout, [&] { return st->head_ready || st->done; });
    st->reading = false;
    if (!ready || (st->done && st->error && !st->headers_done)) {
        std::string why = ready ? *st->error
                                : fmt::format("the media stream failed: no answer from {} within {} s", url,
                                              limits_.head_timeout.count() / 1000);
        st->closed = true;
        st->gone = true;
        st->cv.notify_all();
        lk.unlock();
        forget(id);
        return fail(std::move(why));
    }
    st->last_read = Clock::now();
    Head h = st->head;
    h.id = id;
    return h;
}

Result<Piece> Streams::read(std::uint64_t id, const Owner& owner, std::size_t max, std::chrono::milliseconds wait) {
    auto st = find(id, owner);
    if (!st) return fail(fmt::format("no media stream {}", id));
    max = std::max<std::size_t>(max, 1);
    std::unique_lock lk(st->mu);
    if (st->reading) return fail(fmt::format("a read of media stream {} is already waiting", id));
    st->reading = true;
    st->cv.wait_for(lk, wait, [&] { return !st->buf.empty() || st->done || st->closed; });
    st->reading = false;
    st->last_read = Clock::now();
    Piece p;
    if (!st->buf.empty()) {
        if (max >= st->buf.size()) {
            p.bytes.swap(st->buf);
        } else {
            p.bytes.assign(st->buf, 0, max);
            st->buf.erase(0, max);
        }
        st->cv.notify_all();
        return p;
    }
    if (!st->done && !st->closed) return p;
    st->gone = true;
    std::optional<std::string> error = st->error;
    long status = st->status;
    lk.unlock();
    forget(id);
    if (error) return fail(std::move(*error));
    p.end = true;
    p.status = status;
    return p;
}

bool Streams::close(std::uint64_t id, const Owner& owner) {
    auto st = find(id, owner);
    if (!st) return false;
    {
        std::lock_guard lk(st->mu);
        st->closed = true;
        st->gone = true;
        std::string().swap(st->buf);
        st->cv.notify_all();
    }
    forget(id);
    return true;
}

std::size_t Streams::count() const {
    std::lock_guard lk(mu_);
    return static_cast<std::size_t>(
        std::count_if(table_.begin(), table_.end(), [](const auto& e) { return !e.second->gone.load(); }));
}

std::optional<std::size_t> Streams::buffered(std::uint64_t id) const {
    std::shared_ptr<State> st;
    {
        std::lock_guard lk(mu_);
        auto it = table_.find(id);
        if (it == table_.end()) return std::nullopt;
        st = it->second;
    }
    std::lock_guard lk(st->mu);
    return st->buf.size();
}

std::shared_ptr<Streams::State> Streams::find(std::uint64_t id, const Owner& owner) const {
    std::lock_guard lk(mu_);
    auto it = table_.find(id);
    if (it == table_.end() || it->second->gone || !(it->second->owner == owner)) return nullptr;
    return it->second;
}

void Streams::forget(std::uint64_t id) {
    std::lock_guard lk(mu_);
    table_.erase(id);
}

Streams& streams() {
    // Never destroyed: transfer threads may outlive the end of main.
    static Streams* s = new Streams();
    return *s;
}

}  // namespace tolvany::net::media
