#include "net/http_client.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.hpp"

namespace tolvany::net {
namespace {

// call_once holds back other threads until the set-up is done; a global init left to
// curl_easy_init is not thread-safe in every libcurl.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

// A kept body is reserved from the announced length, up to this; past it the body grows as it comes.
constexpr curl_off_t kMaxReserve = curl_off_t{256} << 20;
// libcurl's receive buffer (16 kB by default): large bodies arrive in fewer, larger pieces.
constexpr long kReceiveBuffer = 512 * 1024;

struct Exchange {
    CURL* curl;
    HttpResponse* out;
    bool keep_body;
    const std::function<bool(std::string_view)>* sink;
    const std::function<void(const HttpResponse&)>* on_headers;
    bool location_seen = false;  // in the current header block
    long block_status = 0;
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    if (!ex->keep_body) return 0;
    if (*ex->sink) return (*ex->sink)(std::string_view(p, size * n)) ? size * n : 0;
    std::string& body = ex->out->body;
    try {
        if (body.empty()) {
            // The first piece of this response's body: room for all of it at once.
            curl_off_t announced = -1;
            if (curl_easy_getinfo(ex->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0)
                body.reserve(static_cast<std::size_t>(std::min(announced, kMaxReserve)));
        }
        body.append(p, size * n);
    } catch (const std::exception&) {
        return 0;  // out of memory: the exchange fails with a write error
    }
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim answer): only the last one counts.
        ex->out->header_lines.clear();
        ex->location_seen = false;
        ex->block_status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos)
            ex->block_status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return size * n;
    }
    if (line.empty()) {
        bool redirect = ex->block_status >= 300 && ex->block_status < 400 && ex->location_seen;
        if (ex->block_status >= 200 && !redirect) {
            ex->out->headers_done = true;
            ex->out->status = ex->block_status;
            char* effective = nullptr;
            if (curl_easy_getinfo(ex->curl, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
                ex->out->effective_url = effective;
            if (*ex->on_headers) (*ex->on_headers)(*ex->out);
        }
        return size * n;
    }
    if (auto f = split_header_line(line); f && f->name == "location") ex->location_seen = true;
    ex->out->header_lines.emplace_back(line);
    return size * n;
}

int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    const auto* proceed = static_cast<const std::function<bool()>*>(ud);
    try {
        return (*proceed)() ? 0 : 1;
    } catch (...) {
        return 1;
    }
}

// CURL_CA_BUNDLE wins over SSL_CERT_FILE, and an empty variable counts as unset. Each value is set
// twice, as libcurl keeps separate trust settings for the server and for an HTTPS proxy.
void apply_ca_from_env(CURL* c) {
    const char* bundle = std::getenv("CURL_CA_BUNDLE");
    if (!bundle || !*bundle) bundle = std::getenv("SSL_CERT_FILE");
    if (bundle && *bundle) {
        curl_easy_setopt(c, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(c, CURLOPT_PROXY_CAINFO, bundle);
    }
    const char* dir = std::getenv("SSL_CERT_DIR");
    if (dir && *dir) {
        curl_easy_setopt(c, CURLOPT_CAPATH, dir);
        curl_easy_setopt(c, CURLOPT_PROXY_CAPATH, dir);
    }
}

// Form-data parameter text, escaped the way libcurl escapes the names it writes itself.
std::string form_param(std::string_view v) {
    // `%` itself is left alone: `a"b` becomes `a%22b`. A raw quote or line end would otherwise
    // close the quoted value or start a new header line.
    std::string out;
    for (char ch : v) {
        if (ch == '"') out += "%22";
        else if (ch == '\r') out += "%0D";
        else if (ch == '\n') out += "%0A";
        else out += ch;
    }
    return out;
}

}  // namespace

std::optional<HeaderField> split_header_line(std::string_view line) {
    if (line.empty() || line.front() == ' ' || line.front() == '\t') return std::nullopt;  // obsolete folding
    // Cuts at the first colon, so later ones stay in the value: `Host: a:80` gives `host` and
    // `a:80`.
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    return HeaderField{text::ascii_lower(line.substr(0, colon)), std::string(text::trim_ows(line.substr(colon + 1)))};
}

// Only http and https; the scheme is checked on the parsed URL, not on the text.
Result<std::string> check_http_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return fail("out of memory");
    // The flag lets the parser accept schemes libcurl does not know, so that they reach the
    // http/https test below and get its message instead of a parse error.
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(fmt::format("invalid URL `{}`: {}", url, curl_url_strerror(rc)));
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
        return fail(fmt::format("invalid URL `{}`: no scheme", url));
    std::string s = text::ascii_lower(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return fail(fmt::format("URL scheme `{}` is not allowed: only http and https", s));
    return s;
}

std::function<bool(std::string_view bytes)> capped_body(std::string& body, std::size_t limit, bool& over) {
    return [&body, limit, &over](std::string_view bytes) {
        if (bytes.size() > limit - std::min(limit, body.size())) {
            over = true;
            return false;
        }
        body.append(bytes);
        return true;
    };
}

std::string_view reason_phrase(int status) {
    // The registered codes, with the phrases of RFC 9110 and the registry.
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

struct HttpClient::Impl {
    CURL* curl = nullptr;
    ~Impl() {
        if (curl) curl_easy_cleanup(curl);
    }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
    init_curl_once();
    impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() = default;

bool HttpClient::usable() const { return impl_->curl != nullptr; }

Status HttpClient::perform(const HttpRequest& req, HttpResponse& out) {
    out = HttpResponse{};
    CURL* c = impl_->curl;
    if (!c) return fail("the HTTP client could not be created");
    curl_easy_reset(c);
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = 0;

    std::unique_ptr<curl_slist, SlistDeleter> list;
    for (const auto& line : req.header_lines) list.reset(curl_slist_append(list.release(), line.c_str()));

    Exchange ex{c, &out, req.keep_body, &req.body_sink, &req.on_headers};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    if (req.max_redirects > 0) {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects));
    } else {
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    }
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReceiveBuffer);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
    if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
    apply_ca_from_env(c);
    if (req.proxy) {
        curl_easy_setopt(c, CURLOPT_PROXY, req.proxy->c_str());
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        if (req.proxy_tunnel && !req.proxy->empty()) curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
    }
    if (req.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, req.user_agent->c_str());
    if (req.cookie_engine) curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    if (req.timeout_ms) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, *req.timeout_ms < 1 ? 1L : *req.timeout_ms);
    if (req.connect_timeout_ms)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, *req.connect_timeout_ms < 1 ? 1L : *req.connect_timeout_ms);
    if (req.proceed) {
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &req.proceed);
    }
    if (req.stall_timeout_ms) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, *req.stall_timeout_ms / 1000));
    }

    std::unique_ptr<curl_mime, MimeDeleter> mime;
    std::vector<std::unique_ptr<curl_slist, SlistDeleter>> part_headers;
    const bool with_body = req.form || req.body;
    if (req.form) {
        mime.reset(curl_mime_init(c));
        for (const auto& p : *req.form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p.name.c_str());
            curl_mime_data(part, p.data.data(), p.data.size());
            if (p.type) {
                curl_mime_type(part, p.type->c_str());
                if (p.filename) curl_mime_filename(part, p.filename->c_str());
            } else if (p.filename) {
                std::string disposition = fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"",
                                                      form_param(p.name), form_param(*p.filename));
                part_headers.emplace_back(curl_slist_append(nullptr, disposition.c_str()));
                curl_mime_headers(part, part_headers.back().get(), 0);
            }
        }
        curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    } else if (req.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    }
    if (req.method == "HEAD") {
        curl_easy_setopt(c, CURLOPT_NOBODY, 1L);  // an answer to HEAD has no body to wait for
    } else if (req.method == "GET" && !with_body) {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (req.method != "POST" || !with_body) {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    CURLcode rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &out.status);
    char* effective = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) out.effective_url = effective;
    if (rc != CURLE_OK) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
        return fail(std::move(why));
    }
    if (out.status >= 300 && out.status < 400) {
        char* location = nullptr;
        if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) out.redirect_url = location;
    }
    return ok_status();
}

}  // namespace tolvany::net
