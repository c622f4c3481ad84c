// Sending one relayed request with libcurl: a fresh handle per call, nothing shared.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>

#include "command/http/http_command.hpp"

namespace tolvany::http {
namespace {

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool is_tchar(unsigned char c) {
    if (std::isalnum(c)) return true;
    switch (c) {
        case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
        case '-': case '.': case '^': case '_': case '`': case '|': case '~':
            return true;
        default:
            return false;
    }
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s)
        if (!is_tchar(c)) return false;
    return true;
}

// Request header values: any byte but controls (tab allowed) and DEL.
bool is_header_value(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    return true;
}

// Response header values kept in the reply: visible ASCII, space and tab only.
bool is_visible_ascii(std::string_view v) {
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

bool all_digits(std::string_view s) {
    for (unsigned char c : s)
        if (!std::isdigit(c)) return false;
    return true;
}

// media type: type "/" subtype *( ";" name "=" (token / quoted-string) )
bool is_media_type(std::string_view s) {
    auto semi = s.find(';');
    auto essence = trim_ows(s.substr(0, semi));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return false;
    while (semi != std::string_view::npos) {
        s.remove_prefix(semi + 1);
        semi = s.find(';');
        auto param = trim_ows(s.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
        auto v = param.substr(eq + 1);
        bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
        if (!quoted && !is_token(v)) return false;
    }
    return true;
}

// application/x-www-form-urlencoded, as browsers write it.
std::string form_encode(std::string_view s) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

bool is_hex(unsigned char c) { return std::isxdigit(c) != 0; }

// Address text as a browser's address parser reads it, made acceptable to the strict parser:
// surrounding blanks and controls dropped, tabs and line breaks removed, a backslash read as "/"
// before the query, and bytes that may not stand in a path, query or fragment percent-encoded (UTF-8 bytes
// included). The authority is left as it is.
std::string normalize_url_text(std::string_view text) {
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
    std::string s;
    for (char ch : text)
        if (ch != '\t' && ch != '\n' && ch != '\r') s += ch;

    auto colon = s.find(':');
    if (colon == std::string::npos) return s;
    auto scheme = lower(std::string_view(s).substr(0, colon));
    if (scheme != "http" && scheme != "https") return s;
    auto delim = s.find_first_of("?#");
    for (std::size_t i = colon; i < s.size() && i < delim; ++i)
        if (s[i] == '\\') s[i] = '/';
    std::size_t rest = colon + 1;
    if (s.compare(rest, 2, "//") == 0) {
        rest = s.find_first_of("/?#", rest + 2);
        if (rest == std::string::npos) return s;
    }

    static const char* hex = "0123456789ABCDEF";
    std::string out = s.substr(0, rest);
    bool in_fragment = false;
    for (std::size_t i = rest; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        bool lone_percent = c == '%' && !(i + 2 < s.size() && is_hex(s[i + 1]) && is_hex(s[i + 2]));
        bool encode = c <= 0x20 || c >= 0x7F || lone_percent || (c == '#' && in_fragment);
        if (c == '#') in_fragment = true;
        switch (c) {
            case '"': case '<': case '>': case '`': case '{': case '}': case '|': case '^': case '[': case ']': case '\\':
                encode = true;
                break;
            default:
                break;
        }
        if (encode) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The parsed target, or the parser's own wording of the fault.
// The port text of "scheme://[userinfo@]host[:port]...", when there is one.
std::optional<std::string_view> port_text(std::string_view text) {
    auto sep = text.find("://");
    if (sep == std::string_view::npos) return std::nullopt;
    auto rest = text.substr(sep + 3);
    auto auth = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
    if (auto bracket = auth.rfind(']'); bracket != std::string_view::npos) auth.remove_prefix(bracket + 1);
    auto colon = auth.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    return auth.substr(colon + 1);
}

Result<boost::urls::url> parse_url(const std::string& given) {
    const std::string text = normalize_url_text(given);
    if (auto port = port_text(text); port && !all_digits(*port)) return fail("invalid port number");
    auto r = boost::urls::parse_uri(text);
    if (!r) {
        if (boost::urls::parse_relative_ref(text)) return fail("relative URL without a base");
        return fail("invalid domain character");
    }
    boost::urls::url u(*r);
    auto scheme = lower(u.scheme());
    if (scheme == "http" || scheme == "https") {
        if (!u.has_authority() || u.encoded_host().empty()) return fail("empty host");
        if (u.has_port()) {
            auto p = u.port();
            if (p.empty()) {
                u.remove_port();
            } else if (p.size() > 5 || std::stoul(std::string(p)) > 65535) {
                return fail("invalid port number");
            }
        }
        u.set_encoded_host(lower(u.encoded_host()));
        u.set_scheme(scheme);
        if (u.encoded_path().empty()) u.set_encoded_path("/");
    }
    return u;
}

// Request headers by name, case-insensitively unique; the last value set wins.
class HeaderSet {
public:
    void set(std::string name, std::string value) {
        auto key = lower(name);
        for (auto& h : items_) {
            if (lower(h.first) == key) {
                h = {std::move(name), std::move(value)};
                return;
            }
        }
        items_.emplace_back(std::move(name), std::move(value));
    }
    bool has(std::string_view name) const {
        auto key = lower(name);
        for (const auto& h : items_)
            if (lower(h.first) == key) return true;
        return false;
    }
    void remove(std::string_view name) {
        auto key = lower(name);
        std::erase_if(items_, [&](const auto& h) { return lower(h.first) == key; });
    }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MimeDeleter {
    void operator()(curl_mime* m) const { curl_mime_free(m); }
};

struct Exchange {
    std::string body;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    long status = 0;
    bool headers_done = false;  // the final response's header block has ended
};

size_t on_body(char* p, size_t size, size_t n, void* ud) {
    static_cast<Exchange*>(ud)->body.append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* ud) {
    auto* ex = static_cast<Exchange*>(ud);
    std::string_view line(p, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response (after a redirect or an interim answer): only the last one counts.
        ex->headers = nlohmann::ordered_json::object();
        ex->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) ex->status = std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
        return size * n;
    }
    if (line.empty()) {
        bool redirect = ex->status >= 300 && ex->status < 400 && ex->headers.contains("location");
        if (ex->status >= 200 && !redirect) ex->headers_done = true;
        return size * n;
    }
    if (line.front() == ' ' || line.front() == '\t') return size * n;  // obsolete line folding
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return size * n;
    auto name = lower(line.substr(0, colon));
    auto value = trim_ows(line.substr(colon + 1));
    if (is_visible_ascii(value)) ex->headers[name] = std::string(value);
    return size * n;
}

// The CA file named by the environment, for test CAs and private roots.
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

// The origin of a parsed http(s) address: scheme, host and effective port.
std::string origin_of(const boost::urls::url& u) {
    std::string port = u.has_port() ? std::string(u.port()) : (u.scheme() == "https" ? "443" : "80");
    return std::string(u.scheme()) + "://" + std::string(u.encoded_host()) + ":" + port;
}

// Form-data parameter text, escaped the way the client escapes the names it writes itself.
std::string form_param(std::string_view v) {
    std::string out;
    for (char ch : v) {
        if (ch == '"') out += "%22";
        else if (ch == '\r') out += "%0D";
        else if (ch == '\n') out += "%0A";
        else out += ch;
    }
    return out;
}

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

constexpr int kMaxRedirects = 10;

}  // namespace

Result<nlohmann::ordered_json> send(const HttpRequest& req) {
    init_curl_once();
    std::unique_ptr<CURL, EasyDeleter> curl(curl_easy_init());
    if (!curl) return fail("builder error: the HTTP client could not be created");
    CURL* c = curl.get();
    const auto started = std::chrono::steady_clock::now();

    if (!is_token(req.method)) return fail("invalid HTTP method");

    auto parsed = parse_url(req.url);
    if (!parsed.ok()) return fail(parsed.error());
    boost::urls::url url = std::move(parsed).value();

    if (req.query && !req.query->empty()) {
        std::string q = url.has_query() ? std::string(url.encoded_query()) : std::string();
        for (const auto& [k, v] : *req.query) {
            if (!q.empty()) q += '&';
            q += form_encode(k);
            q += '=';
            q += form_encode(v);
        }
        url.set_encoded_query(q);
    }
    std::string url_text(url.buffer());
    const std::string scheme(url.scheme());
    const std::string host(url.encoded_host());
    // Only web addresses with a host can be sent; reported when the request is sent.
    std::optional<std::string> builder_error;
    if (scheme != "http" && scheme != "https")
        builder_error = fmt::format("builder error for url ({}): URL scheme is not allowed", url_text);

    HeaderSet headers;
    if (req.headers) {
        for (const auto& [name, value] : *req.headers) {
            if (!is_token(name) || !is_header_value(value)) continue;
            headers.set(name, value);
        }
    }
    if (!builder_error) {
        if (auto key = credential_for(scheme, host)) {
            std::string value = "Bearer " + *key;
            if (is_header_value(value)) {
                headers.remove("authorization");
                headers.set("authorization", std::move(value));
            }
        }
    }

    // The form's parts, checked and decoded once; the form itself is built for every hop.
    struct FormPart {
        const MultipartPart* part;
        std::string bytes;
    };
    std::vector<FormPart> form;
    if (req.multipart) {
        for (const auto& p : *req.multipart) {
            if (p.content_base64) {
                auto bytes = base64_decode(*p.content_base64);
                if (!bytes.ok()) return fail(fmt::format("invalid base64: {}", bytes.error()));
                if (p.content_type && !is_media_type(*p.content_type))
                    return fail(fmt::format("builder error: invalid media type `{}`", *p.content_type));
                form.push_back({&p, std::move(bytes).value()});
            } else if (p.value) {
                form.push_back({&p, *p.value});
            }
        }
        headers.remove("content-type");  // the form supplies its own, with the boundary
    }
    std::vector<std::unique_ptr<curl_slist, SlistDeleter>> part_headers;
    auto build_form = [&]() {
        std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(c));
        for (const auto& [p, bytes] : form) {
            curl_mimepart* part = curl_mime_addpart(mime.get());
            curl_mime_name(part, p->name.c_str());
            curl_mime_data(part, bytes.data(), bytes.size());
            if (!p->content_base64) continue;  // a text part: name and value only
            if (p->content_type) {
                curl_mime_type(part, p->content_type->c_str());
                if (p->filename) curl_mime_filename(part, p->filename->c_str());
            } else if (p->filename) {
                // Given to curl as a file name, it would guess a media type from the extension.
                std::string disposition = fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"",
                                                      form_param(p->name), form_param(*p->filename));
                part_headers.emplace_back(curl_slist_append(nullptr, disposition.c_str()));
                curl_mime_headers(part, part_headers.back().get(), 0);
            }
        }
        return mime;
    };
    if (builder_error) return fail(*builder_error);

    // Redirects are followed here, not by curl, which keeps a custom method on every hop:
    // 301, 302 and 303 turn into a GET without a body (HEAD stays HEAD), 307 and 308 repeat the
    // request; credentials and cookies never follow a redirect to another origin.
    std::string method = req.method;
    const bool is_form = req.multipart.has_value();
    bool with_body = is_form || req.body;
    std::string origin = origin_of(url);
    char errbuf[CURL_ERROR_SIZE];
    for (int redirects = 0;; ++redirects) {
        curl_easy_reset(c);
        errbuf[0] = 0;
        std::unique_ptr<curl_slist, SlistDeleter> list;
        auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
        for (const auto& [name, value] : headers.items()) add(value.empty() ? name + ";" : name + ": " + value);
        if (!headers.has("expect")) add("Expect:");
        // A raw body (or an empty POST) has no content type of its own; curl would add a form type.
        if (!(is_form && with_body) && !headers.has("content-type")) add("Content-Type:");

        Exchange ex;
        curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &ex);
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &ex);
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
        apply_ca_from_env(c);
        if (req.timeout_ms) {
            // One limit for the whole call, redirects included.
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            std::uint64_t used = static_cast<std::uint64_t>(spent.count());
            if (redirects > 0 && used >= *req.timeout_ms)
                return fail(fmt::format("error sending request for url ({}): operation timed out", url_text));
            std::uint64_t left = *req.timeout_ms - std::min(used, *req.timeout_ms);
            long ms = left > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(left);
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, ms == 0 ? 1L : ms);  // 0 would mean "no limit" to curl
        }

        std::unique_ptr<curl_mime, MimeDeleter> mime;
        if (with_body && is_form) {
            mime = build_form();
            curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
        } else if (with_body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
        }
        // The method exactly as given, in its own letter case.
        if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);  // an answer to HEAD has no body to wait for
        } else if (method == "GET" && !with_body) {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else if (method == "POST" && !with_body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, "");
        } else if (method != "POST") {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }

        CURLcode rc = curl_easy_perform(c);
        if (rc != CURLE_OK) {
            std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
            while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
            if (ex.headers_done) return fail(fmt::format("error decoding response body: {}", why));
            return fail(fmt::format("error sending request for url ({}): {}", url_text, why));
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

        char* location = nullptr;
        if (is_redirect(status)) curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
        std::optional<boost::urls::url> next;
        if (location) {
            auto target = parse_url(location);
            if (target.ok()) next = std::move(target).value();  // an unusable Location ends the chain here
        }
        if (next) {
            if (next->scheme() != "http" && next->scheme() != "https")
                return fail(fmt::format("error following redirect for url ({}): URL scheme is not allowed", url_text));
            if (redirects >= kMaxRedirects)
                return fail(fmt::format("error following redirect for url ({}): too many redirects", url_text));
            if (status == 301 || status == 302 || status == 303) {
                with_body = false;
                for (const char* h : {"content-type", "content-length", "content-encoding", "transfer-encoding"})
                    headers.remove(h);
                if (method != "GET" && method != "HEAD") method = "GET";
            }
            std::string next_origin = origin_of(*next);
            if (next_origin != origin) {
                for (const char* h : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"})
                    headers.remove(h);
                origin = std::move(next_origin);
            }
            url_text = std::string(next->buffer());
            continue;
        }

        const bool binary = req.response_type == ResponseType::binary;
        std::string data;
        if (binary) {
            data = base64_encode(ex.body);
        } else {
            std::string ct = ex.headers.contains("content-type") ? ex.headers["content-type"].get<std::string>() : "";
            data = decode_body_text(ex.body, ct);
        }
        nlohmann::ordered_json out;
        out["status"] = static_cast<std::uint16_t>(status);
        out["headers"] = std::move(ex.headers);
        out["data"] = std::move(data);
        out["is_base64"] = binary;
        return out;
    }
}

}  // namespace tolvany::http
