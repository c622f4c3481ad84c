// The call bridge between the page and the core, over the app:// page scheme.
//
// A call is a POST to /__tolvany/call: the body is the JSON envelope {cmd, callback, error, ...},
// followed by the raw octets of byte-list arguments when there are any (the header
// X-Tolvany-Octets lists them as "name:length,...", X-Tolvany-Json gives the envelope's length).
// The reply is the response, finished whenever the call is answered: application/json (a value),
// application/octet-stream (a byte list) or text/plain (the error text). Every call carries the
// window's key (X-Tolvany-Key), which a script hands only to the top frame of the program's own
// pages; a frame of another origin has none and is refused.
//
// Events and channel messages for a page of the program wait in its window's outbox; the page is
// told (a one-line script) to fetch them with a POST to /__tolvany/pull, and gets them as one
// binary frame: records of kind (1 event, 2 text, 3 binary), channel id (u32 LE), length (u32 LE),
// data. Nothing large ever travels through a script-message reply or an evaluated script: WebKit's
// script-message reply panics in its allocator on large replies.
//
// The script-message path stays for pages outside the program that have a grant (they cannot
// reach the scheme with a key); its replies are refused above a few kilobytes.
#include <sys/random.h>

#include <libsoup/soup.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "host/gtk_host.hpp"
#include "core/reply.hpp"

namespace tolvany::gtkhost {
namespace {

constexpr const char* kHandler = "tolvany";
// Largest reply the script-message path carries, and largest event script evaluated in a page
// outside the program.
constexpr std::size_t kMessageReplyLimit = 4096;
constexpr std::size_t kInlineEventLimit = 4096;
// Messages a page has not fetched are dropped beyond this many bytes (a page that never fetches).
constexpr std::size_t kOutboxLimit = 512u << 20;
// Most a call's body may declare (envelope and byte lists together): the declared sizes are
// allocated before the body is read, and any page can send the request.
constexpr std::uint64_t kCallBodyLimit = 2ull << 30;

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

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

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

void finish(WebKitURISchemeRequest* req, const char* type, GBytes* bytes) {
    GInputStream* st = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* resp =
        webkit_uri_scheme_response_new(st, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, type);
    // The page reads the kind of answer from this header: a scheme response has none by itself.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type);
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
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

void finish_reply(WebKitURISchemeRequest* req, Reply r) {
    if (!r.ok)
        finish(req, "text/plain; charset=utf-8", bytes_of(std::move(r.payload)));
    else if (r.bytes)
        finish(req, "application/octet-stream", bytes_of(std::move(r.bytes)));
    else
        finish(req, "application/json", bytes_of(std::move(r.payload)));
}

// Finishes a scheme request with the call's one reply, on the main thread.
class SchemeSink final : public ReplySink {
public:
    explicit SchemeSink(WebKitURISchemeRequest* r) : req_(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
    ~SchemeSink() override {
        if (auto* r = req_.exchange(nullptr)) {
            // Never answered (cannot happen through the router); finish on the main thread.
            post_main_fn([r] {
                finish_reply(r, Reply::error("no reply"));
                g_object_unref(r);
            });
        }
    }
    void deliver(Reply rep) override {
        auto* r = req_.exchange(nullptr);
        if (!r) return;
        if (on_main()) {
            finish_reply(r, std::move(rep));
            g_object_unref(r);
            return;
        }
        post_main_fn([r, rep = std::move(rep)]() mutable {
            finish_reply(r, std::move(rep));
            g_object_unref(r);
        });
    }

private:
    std::atomic<WebKitURISchemeRequest*> req_;
};

// Delivers one small reply through a script message's reply handle, on the main thread.
class MessageSink final : public ReplySink {
public:
    explicit MessageSink(WebKitScriptMessageReply* r) : reply_(webkit_script_message_reply_ref(r)) {}
    ~MessageSink() override {
        if (auto* r = reply_.exchange(nullptr)) {
            post_main_fn([r] {
                webkit_script_message_reply_return_error_message(r, "no reply");
                webkit_script_message_reply_unref(r);
            });
        }
    }
    void deliver(Reply rep) override {
        auto* r = reply_.exchange(nullptr);
        if (!r) return;
        to_json_payload(rep);
        std::string text;
        if (rep.ok && rep.payload.size() <= kMessageReplyLimit)
            text = "{\"ok\":true,\"v\":" + rep.payload + "}";
        else if (rep.ok)
            text = "{\"ok\":false,\"v\":" +
                   json_string(fmt::format("the reply of {} bytes is too large for this page", rep.payload.size())) +
                   "}";
        else
            text = "{\"ok\":false,\"v\":" + json_string(rep.payload.substr(0, kMessageReplyLimit)) + "}";
        post_main_fn([r, text = std::move(text)] {
            static JSCContext* ctx = jsc_context_new();  // main thread only
            JSCValue* v = jsc_value_new_string(ctx, text.c_str());
            webkit_script_message_reply_return_value(r, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(r);
        });
    }

private:
    std::atomic<WebKitScriptMessageReply*> reply_;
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

bool read_exact(GInputStream* s, void* buf, std::size_t n) {
    if (n == 0) return true;
    gsize got = 0;
    GError* err = nullptr;
    gboolean ok = g_input_stream_read_all(s, buf, n, &got, nullptr, &err);
    if (err) g_error_free(err);
    return ok && got == n;
}

std::string read_rest(GInputStream* s) {
    std::string out;
    char chunk[65536];
    for (;;) {
        GError* err = nullptr;
        gssize n = g_input_stream_read(s, chunk, sizeof chunk, nullptr, &err);
        if (err) g_error_free(err);
        if (n <= 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

struct Octets {
    std::string name;
    std::size_t length;
};

// "name:length,..." with names percent-encoded; nullopt when malformed.
std::optional<std::vector<Octets>> parse_octets(std::string_view list) {
    std::vector<Octets> out;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        auto colon = item.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        std::string name_enc(item.substr(0, colon));
        char* name = g_uri_unescape_string(name_enc.c_str(), nullptr);
        if (!name) return std::nullopt;
        std::string len_text(item.substr(colon + 1));
        char* end = nullptr;
        unsigned long long len = std::strtoull(len_text.c_str(), &end, 10);
        bool good = !len_text.empty() && end && *end == '\0' && len < (1ull << 40);
        out.push_back({name, static_cast<std::size_t>(len)});
        g_free(name);
        if (!good) return std::nullopt;
    }
    return out;
}

routing::Caller caller_of(const Win& w, bool keyed, std::string origin) {
    routing::Caller c;
    c.window = WindowRef{w.label, w.document};
    c.page_uri = w.committed_uri;
    c.origin = std::move(origin);
    c.keyed = keyed;
    return c;
}

void serve_call(WebKitURISchemeRequest* req, Win& w, bool keyed, std::string origin) {
    auto sink = std::make_shared<SchemeSink>(req);
    auto from = caller_of(w, keyed, std::move(origin));
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    GInputStream* body = webkit_uri_scheme_request_get_http_body(req);
    auto refuse = [&](std::string why) {
        Call c;
        c.sink = sink;
        c.reply(Reply::error(std::move(why)));
    };
    if (!method || std::strcmp(method, "POST") != 0 || !body) {
        if (body) g_object_unref(body);
        refuse("invalid call message: a call is a POST with the message as its body");
        return;
    }
    std::string octets_header = header(req, "X-Tolvany-Octets");
    if (octets_header.empty()) {
        std::string text = read_rest(body);
        g_object_unref(body);
        g_host->router().route_text(std::move(text), from, sink);
        return;
    }
    auto octets = parse_octets(octets_header);
    std::string json_len_text = header(req, "X-Tolvany-Json");
    char* end = nullptr;
    unsigned long long json_len = std::strtoull(json_len_text.c_str(), &end, 10);
    std::uint64_t declared = json_len;
    for (const auto& o : octets ? *octets : std::vector<Octets>{}) declared += o.length;
    if (!octets || json_len_text.empty() || !end || *end || declared > kCallBodyLimit) {
        g_object_unref(body);
        refuse("invalid call message: bad byte-list header");
        return;
    }
    std::string text;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> parts;
    bool ok = true;
    try {
        text.resize(json_len);
        ok = read_exact(body, text.data(), text.size());
        for (auto& o : *octets) {
            if (!ok) break;
            std::vector<std::uint8_t> bytes(o.length);
            ok = read_exact(body, bytes.data(), bytes.size());
            parts.emplace_back(std::move(o.name), std::move(bytes));
        }
    } catch (const std::bad_alloc&) {
        g_object_unref(body);
        refuse("invalid call message: the body is too large");
        return;
    }
    g_object_unref(body);
    if (!ok) {
        refuse("invalid call message: the body is shorter than its header says");
        return;
    }
    std::string why;
    auto obj = RawObject::parse(std::move(text), &why);
    if (!obj) {
        refuse(fmt::format("invalid call message: {}", why));
        return;
    }
    for (auto& [name, bytes] : parts) obj->put_bytes(std::move(name), std::move(bytes));
    g_host->router().route(std::move(*obj), from, sink);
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
    finish(req, "application/octet-stream", bytes_of(std::move(frame)));
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
    Win* w = g_host->find_id(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data)));
    if (!w) {
        webkit_script_message_reply_return_error_message(reply, "window is gone");
        return TRUE;
    }
    char* s = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    std::string text = s ? s : "";
    g_free(s);
    // A script message carries no key: the program's own pages call through the scheme.
    g_host->router().route_text(std::move(text), caller_of(*w, false, ""), std::make_shared<MessageSink>(reply));
    return TRUE;
}

}  // namespace

bool own_page(std::string_view uri) { return uri.substr(0, 6) == "app://"; }

void attach_bridge(Win& w, WebKitUserContentManager* ucm) {
    w.key = new_key();
    std::string source = kPageScript;
    source.replace(source.find("@KEY@"), 5, w.key);
    const char* allow[] = {"app://*/*", nullptr};
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    gpointer key = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(w.id));
    g_signal_connect(ucm, "script-message-with-reply-received::tolvany", G_CALLBACK(on_script_message), key);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kHandler, nullptr);
}

void serve_bridge_request(WebKitURISchemeRequest* req, std::string_view path) {
    Win* w = g_host->find_view(webkit_uri_scheme_request_get_web_view(req));
    if (!w) {
        finish_reply(req, Reply::error("window is gone"));
        return;
    }
    bool keyed = same_key(header(req, "X-Tolvany-Key"), w->key);
    std::string origin = header(req, "Origin");
    if (path == "/__tolvany/call") {
        serve_call(req, *w, keyed, std::move(origin));
        return;
    }
    if (path == "/__tolvany/pull" && keyed && own_page(w->committed_uri)) {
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
