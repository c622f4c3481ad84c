// The call bridge between the page and the core, over the app:// page scheme.
//
// A call is a POST to /__tolvany/call, read by call_request.hpp (the key first, then the body in
// pieces). The reply is the response, finished whenever the call is answered: application/json (a
// value), application/octet-stream (a byte list) or text/plain (the error text). Every call carries
// a key of its window (X-Tolvany-Key), which a script hands to one kind of top frame only: the
// window's key to the program's own pages, and a key of its own to a page of a host the access list
// grants (it calls app://localhost/__tolvany/call from its origin, and its answers carry that
// origin's CORS header). A frame of another origin has neither and is refused before its request is
// read.
//
// Events and channel messages for a page of the program wait in its window's outbox; the page is
// told (a one-line script) to fetch them with a POST to /__tolvany/pull, and gets them as one
// binary frame: records of kind (1 event, 2 text, 3 binary), channel id (u32 LE), length (u32 LE),
// data. Nothing travels through a script-message reply (WebKit's reply path traps after a few
// hundred replies of some kilobytes) and nothing large through an evaluated script.
#include <sys/random.h>

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "host/call_request.hpp"
#include "host/gtk_host.hpp"
#include "host/services/access.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"

namespace tolvany::gtkhost {
namespace {

// Largest event script evaluated in a page outside the program.
constexpr std::size_t kInlineEventLimit = 4096;
// Messages a page has not fetched are dropped beyond this many bytes (a page that never fetches).
constexpr std::size_t kOutboxLimit = 512u << 20;

}  // namespace

std::string new_key() {
    unsigned char raw[24];
    std::size_t got = 0;
    while (got < sizeof raw) {
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string key;
    for (unsigned char c : raw) {
        key += kHex[c >> 4];
        key += kHex[c & 15];
    }
    return key;
}

namespace {

// Runs in the top frame of every document at its start; hands the key to the program's own pages
// only, and fetches the messages waiting for the page when told to.
constexpr const char* kPageScript = R"js((() => {
  if (window.top !== window || location.protocol !== 'app:') return;
  const key = '@KEY@';
  Object.defineProperty(window, '__TOLVANY_KEY__', { value: key });
  const text = new TextDecoder();
  const deliver = (buf) => {
    const v = new DataView(buf.buffer, buf.byteOffset, buf.byteLength);
    for (let i = 0; i + 9 <= buf.length; ) {
      const kind = buf[i], ch = v.getUint32(i + 1, true), n = v.getUint32(i + 5, true);
      const data = buf.subarray(i + 9, i + 9 + n);
      i += 9 + n;
      const b = window.__tolvany;
      try {
        if (kind === 1) {
          if (b && b.event) { const [e, p, s, id] = JSON.parse(text.decode(data)); b.event(e, p, s, id); }
        } else if (b && b.channel) {
          b.channel(ch, kind === 2 ? text.decode(data) : data.slice());
        }
      } catch (e) { console.error(e); }
    }
  };
  let busy = false, again = false;
  Object.defineProperty(window, '__tolvany_pull', { value: async () => {
    if (busy) { again = true; return; }
    busy = true;
    try {
      do {
        again = false;
        const r = await fetch('/__tolvany/pull', { method: 'POST', headers: { 'X-Tolvany-Key': key } });
        deliver(new Uint8Array(await r.arrayBuffer()));
      } while (again);
    } catch (e) {
      console.error('fetching messages from the core failed', e);
    } finally {
      busy = false;
    }
  } });
})();)js";

// Runs in the top frame of a page of the granted service host: its key, for calls over the scheme.
constexpr const char* kGrantScript = R"js((() => {
  if (window.top !== window || location.protocol !== 'https:') return;
  Object.defineProperty(window, '__TOLVANY_KEY__', { value: '@KEY@' });
})();)js";

void finish(WebKitURISchemeRequest* req, const char* type, GBytes* bytes, const std::string& allow_origin,
            guint status = 200) {
    GInputStream* st = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(st, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type);
    // The page reads the kind of answer from this header: a scheme response has none by itself.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    if (!allow_origin.empty()) {
        soup_message_headers_replace(headers, "Access-Control-Allow-Origin", allow_origin.c_str());
        soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "POST");
        soup_message_headers_replace(headers, "Access-Control-Allow-Headers",
                                     "Content-Type, X-Tolvany-Key, X-Tolvany-Octets, X-Tolvany-Json");
        soup_message_headers_replace(headers, "Vary", "Origin");
    }
    webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(st);
    g_bytes_unref(bytes);
}

GBytes* bytes_of(std::string s) {
    auto* heap = new std::string(std::move(s));
    return g_bytes_new_with_free_func(heap->data(), heap->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
                                      heap);
}

GBytes* bytes_of(std::shared_ptr<const std::vector<std::uint8_t>> v) {
    auto* heap = new std::shared_ptr<const std::vector<std::uint8_t>>(std::move(v));
    return g_bytes_new_with_free_func(
        (*heap)->data(), (*heap)->size(),
        [](gpointer p) { delete static_cast<std::shared_ptr<const std::vector<std::uint8_t>>*>(p); }, heap);
}

void finish_reply(WebKitURISchemeRequest* req, Reply r, const std::string& allow_origin = {}) {
    if (!r.ok)
        finish(req, "text/plain; charset=utf-8", bytes_of(std::move(r.payload)), allow_origin);
    else if (r.bytes)
        finish(req, "application/octet-stream", bytes_of(std::move(r.bytes)), allow_origin);
    else
        finish(req, "application/json", bytes_of(std::move(r.payload)), allow_origin);
}

// Finishes a scheme request with the call's one reply, on the main thread; readable by
// `allow_origin` when it is set (a granted outside page).
class SchemeSink final : public ReplySink {
public:
    SchemeSink(WebKitURISchemeRequest* r, std::string allow_origin)
        : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))), allow_origin_(std::move(allow_origin)) {}
    ~SchemeSink() override {
        if (auto* r = req_.exchange(nullptr)) {
            // Never answered (cannot happen through the router); finish on the main thread.
            post_main_fn([r, origin = allow_origin_] {
                finish_reply(r, Reply::error("no reply"), origin);
                g_object_unref(r);
            });
        }
    }
    void deliver(Reply rep) override {
        auto* r = req_.exchange(nullptr);
        if (!r) return;
        if (on_main()) {
            finish_reply(r, std::move(rep), allow_origin_);
            g_object_unref(r);
            return;
        }
        post_main_fn([r, rep = std::move(rep), origin = allow_origin_]() mutable {
            finish_reply(r, std::move(rep), origin);
            g_object_unref(r);
        });
    }

private:
    std::atomic<WebKitURISchemeRequest*> req_;
    const std::string allow_origin_;
};

class GtkChannel final : public PageChannel {
public:
    GtkChannel(std::string label, std::uint64_t document, std::uint64_t id)
        : label_(std::move(label)), document_(document), id_(id) {}
    bool send_text(std::string text) override { return send(Outgoing::text, std::move(text)); }
    bool send_binary(std::vector<std::uint8_t> bytes) override {
        return send(Outgoing::binary, std::string(bytes.begin(), bytes.end()));
    }
    bool open() const override { return id_ <= 0xffffffffu && g_host->document_current(label_, document_); }

private:
    bool send(Outgoing::Kind kind, std::string data) {
        if (!open()) return false;
        post_main_fn([label = label_, doc = document_, id = id_, kind, data = std::move(data)]() mutable {
            Win* w = g_host->find(label);
            if (!w || w->document != doc || !own_page(w->committed_uri)) return;
            g_host->send_to_page(*w, Outgoing{kind, id, std::move(data)});
        });
        return true;
    }
    std::string label_;
    std::uint64_t document_;
    std::uint64_t id_;
};

std::string header(WebKitURISchemeRequest* req, const char* name) {
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(req);
    const char* v = h ? soup_message_headers_get_one(h, name) : nullptr;
    return v ? v : "";
}

routing::Caller caller_of(const Win& w) {
    routing::Caller c;
    c.window = WindowRef{w.label, w.document};
    c.page_uri = w.committed_uri;
    return c;
}

bridge::WindowKeys keys_of(const Win& w) { return {w.key, w.grant_key}; }

// The origin that may read the bridge's answers to `req`: the granted outside page's own, when the
// request comes from it with its key.
std::string readable_by(WebKitURISchemeRequest* req, const Win& w, bool preflight) {
    std::string origin = header(req, "Origin");
    if (origin.empty() || own_page(w.committed_uri) || origin != access::origin_of(w.committed_uri)) return {};
    if (access::grant_for(w.committed_uri, w.label) == access::Grant::none) return {};
    if (!preflight && bridge::key_kind(header(req, "X-Tolvany-Key"), keys_of(w)) != routing::KeyKind::grant) return {};
    return origin;
}

// Hands the request to the bridge's reader; the body is read only once the key has been checked.
void serve_call(WebKitURISchemeRequest* req, Win& w) {
    auto sink = std::make_shared<SchemeSink>(req, readable_by(req, w, false));
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    std::shared_ptr<GInputStream> body(webkit_uri_scheme_request_get_http_body(req), [](GInputStream* s) {
        if (s) g_object_unref(s);
    });
    bridge::CallRequest request;
    request.method = method ? method : "";
    request.content_type = header(req, "Content-Type");
    request.key = header(req, "X-Tolvany-Key");
    request.octets = header(req, "X-Tolvany-Octets");
    request.json_length = header(req, "X-Tolvany-Json");
    request.origin = header(req, "Origin");
    if (body)
        request.body = [body](char* buf, std::size_t n) -> std::ptrdiff_t {
            GError* err = nullptr;
            gssize got = g_input_stream_read(body.get(), buf, n, nullptr, &err);
            if (err) g_error_free(err);
            return got;
        };
    bridge::serve_call(g_host->router(), request, caller_of(w), keys_of(w), sink);
}

void serve_pull(WebKitURISchemeRequest* req, Win& w) {
    std::string frame;
    std::size_t size = 0;
    for (const auto& m : w.outbox) size += 9 + m.data.size();
    frame.reserve(size);
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) frame += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    for (const auto& m : w.outbox) {
        frame += static_cast<char>(m.kind);
        u32(static_cast<std::uint32_t>(m.channel));
        u32(static_cast<std::uint32_t>(m.data.size()));
        frame += m.data;
    }
    w.outbox.clear();
    w.pull_signalled = false;
    finish(req, "application/octet-stream", bytes_of(std::move(frame)), {});
}

}  // namespace

bool own_page(std::string_view uri) { return uri.substr(0, 6) == "app://"; }

void attach_bridge(Win& w, WebKitUserContentManager* ucm) {
    w.key = new_key();
    w.grant_key = new_key();
    auto add = [ucm](const char* script, const std::string& key, const std::string& pattern) {
        std::string source = script;
        source.replace(source.find("@KEY@"), 5, key);
        const char* allow[] = {pattern.c_str(), nullptr};
        WebKitUserScript* s = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(ucm, s);
        webkit_user_script_unref(s);
    };
    add(kPageScript, w.key, "app://*/*");
    // The router judges every call by the document shown; the script only hands the key over.
    if (std::string host = setting_text("access.service_host"); !host.empty())
        add(kGrantScript, w.grant_key, fmt::format("https://{}/*", host));
}

void serve_bridge_request(WebKitURISchemeRequest* req, std::string_view path) {
    Win* w = g_host->find_view(webkit_uri_scheme_request_get_web_view(req));
    if (!w) {
        finish_reply(req, Reply::error("window is gone"));
        return;
    }
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    if (path == "/__tolvany/call" && method && std::strcmp(method, "OPTIONS") == 0) {
        // A preflight of the granted outside page; nothing runs.
        std::string origin = readable_by(req, *w, true);
        finish(req, "text/plain; charset=utf-8", bytes_of(std::string()), origin, origin.empty() ? 403 : 204);
        return;
    }
    if (path == "/__tolvany/call") {
        serve_call(req, *w);
        return;
    }
    bool own_key = bridge::key_kind(header(req, "X-Tolvany-Key"), keys_of(*w)) == routing::KeyKind::own;
    if (path == "/__tolvany/pull" && own_key && own_page(w->committed_uri)) {
        serve_pull(req, *w);
        return;
    }
    finish_reply(req, Reply::error("not found"));
}

void GtkHost::send_to_page(Win& w, Outgoing message) {
    std::size_t queued = 0;
    for (const auto& m : w.outbox) queued += m.data.size();
    if (queued + message.data.size() > kOutboxLimit) {
        std::fprintf(stderr, "window %s: the page fetches no messages; one dropped\n", w.label.c_str());
        return;
    }
    w.outbox.push_back(std::move(message));
    if (w.pull_signalled) return;
    w.pull_signalled = true;
    static constexpr char kPull[] = "window.__tolvany_pull&&window.__tolvany_pull()";
    webkit_web_view_evaluate_javascript(w.view, kPull, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkHost::deliver_event(const std::string& label, const services::EventHub::Delivery& d) {
    Win* w = find(label);
    if (!w) return;
    if (own_page(w->committed_uri)) {
        std::string record = fmt::format("[{},{},{},{}]", json_string(d.event), d.payload_json, json_string(d.source), d.id);
        send_to_page(*w, Outgoing{Outgoing::event, 0, std::move(record)});
        return;
    }
    // A page outside the program (with an events grant) cannot fetch: small events only.
    std::string script = fmt::format("window.__tolvany&&window.__tolvany.event({},{},{},{})", json_string(d.event),
                                     d.payload_json, json_string(d.source), d.id);
    if (script.size() > kInlineEventLimit) {
        std::fprintf(stderr, "window %s: event %s of %zu bytes is too large for its page; dropped\n", label.c_str(),
                     d.event.c_str(), d.payload_json.size());
        return;
    }
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

std::shared_ptr<PageChannel> GtkHost::channel(const WindowRef& page, std::uint64_t id) {
    return std::make_shared<GtkChannel>(page.label, page.document, id);
}

}  // namespace tolvany::gtkhost
