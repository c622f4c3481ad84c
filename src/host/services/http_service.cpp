// Page-side HTTP service on libcurl: one easy handle per request.
#include "host/services/http_service.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany::services {
namespace {

constexpr std::string_view kCmd = "http.fetch";

enum class ResponseType { json, text, binary };

struct Body {
    std::string bytes;
    bool is_json = false;
};

struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Body> body;
    std::optional<double> timeout_secs;
    ResponseType type = ResponseType::json;
    std::optional<std::uint16_t> proxy_port;
};

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensure_curl() {
    static CurlGlobal once;
    (void)once;
}

bool is_token_char(unsigned char c) {
    // RFC 9110 tchar
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string upper(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    auto b = s.find_first_not_of(" \t\r\n");
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(b, e - b + 1));
}

Body decode_body(const Args& a, std::string_view raw) {
    std::string why;
    auto obj = RawObject::parse(std::string(raw), &why);
    if (!obj) a.fail("body", reason::invalid_type("non-object body", "struct Body"));
    auto type_raw = obj->find("type");
    auto payload = obj->find("payload");
    if (!type_raw) a.fail("body", "missing field `type`");
    if (!payload) a.fail("body", "missing field `payload`");
    nlohmann::json type = nlohmann::json::parse(*type_raw, nullptr, false);
    if (!type.is_string()) a.fail("body", reason::invalid_type(reason::describe(type), "a body type"));
    const std::string t = lower(type.get<std::string>());
    Body b;
    if (t == "json") {
        b.bytes = std::string(*payload);
        b.is_json = true;
    } else if (t == "text") {
        nlohmann::json s = nlohmann::json::parse(*payload, nullptr, false);
        if (!s.is_string()) a.fail("body", reason::invalid_type(reason::describe(s), "a string"));
        b.bytes = s.get<std::string>();
    } else if (t == "bytes") {
        std::vector<std::uint8_t> out;
        std::string r;
        if (!bytes_from_json(*payload, out, r)) a.fail("body", r);
        b.bytes.assign(out.begin(), out.end());
    } else {
        a.fail("body", reason::invalid_value(reason::describe(type), "one of `Json`, `Text`, `Bytes`"));
    }
    return b;
}

Request decode(const Call& call) {
    Args a(call.args, kCmd);
    Request r;
    r.url = a.text("url");
    if (auto m = a.opt_text("method")) {
        r.method = upper(*m);
        if (!is_token(r.method)) a.fail("method", reason::invalid_value(json_string(*m), "an HTTP method"));
    }
    using Headers = std::vector<std::pair<std::string, std::string>>;
    if (auto h = a.opt_record<Headers>("headers", [](const nlohmann::json& j) {
            if (!j.is_object()) throw DecodeError(reason::invalid_type(reason::describe(j), "a map"));
            Headers out;
            for (const auto& [k, v] : j.items()) {
                if (!is_token(k)) throw DecodeError(reason::invalid_value(json_string(k), "a header name"));
                std::string value;
                if (v.is_string()) value = v.get<std::string>();
                else if (v.is_number() || v.is_boolean()) value = v.dump();
                else throw DecodeError(reason::invalid_type(reason::describe(v), "a string"));
                if (has_line_break(value)) throw DecodeError(reason::invalid_value(json_string(value), "a header value without line breaks"));
                out.emplace_back(k, std::move(value));
            }
            return out;
        }))
        r.headers = std::move(*h);
    if (auto raw = call.args.find("body"); raw && trim(*raw) != "null") r.body = decode_body(a, *raw);
    r.timeout_secs = a.opt_record<double>("timeout", [](const nlohmann::json& j) {
        if (!j.is_number()) throw DecodeError(reason::invalid_type(reason::describe(j), "a number of seconds"));
        double v = j.get<double>();
        if (!std::isfinite(v) || v < 0) throw DecodeError(reason::invalid_value(reason::describe(j), "a number of seconds"));
        return v;
    });
    if (auto t = a.opt_record<ResponseType>("responseType", [](const nlohmann::json& j) {
            if (j.is_number_integer()) {
                switch (j.get<int>()) {
                    case 1: return ResponseType::json;
                    case 2: return ResponseType::text;
                    case 3: return ResponseType::binary;
                }
            } else if (j.is_string()) {
                auto s = lower(j.get<std::string>());
                if (s == "json") return ResponseType::json;
                if (s == "text") return ResponseType::text;
                if (s == "binary") return ResponseType::binary;
            }
            throw DecodeError(reason::invalid_value(reason::describe(j), "one of `json`, `text`, `binary`"));
        }))
        r.type = *t;
    r.proxy_port = a.opt_port("proxyPort");
    if (r.proxy_port && *r.proxy_port == 0) a.fail("proxyPort", reason::invalid_value("0", "a port from 1 to 65535"));
    return r;
}

struct Easy {
    CURL* h = curl_easy_init();
    curl_slist* headers = nullptr;
    ~Easy() {
        curl_slist_free_all(headers);
        if (h) curl_easy_cleanup(h);
    }
};

struct Received {
    std::string body;
    // Headers of the last response only (a redirect or a 100 response starts a new set).
    std::vector<std::pair<std::string, std::string>> headers;
};

size_t on_body(char* p, size_t size, size_t n, void* user) {
    static_cast<Received*>(user)->body.append(p, size * n);
    return size * n;
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
    auto* r = static_cast<Received*>(user);
    std::string_view line(p, size * n);
    if (line.starts_with("HTTP/")) {
        r->headers.clear();
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        r->headers.emplace_back(lower(std::string(line.substr(0, colon))), trim(line.substr(colon + 1)));
    }
    return size * n;
}

// Only http and https; the scheme is checked on the parsed URL, not on the text.
Result<std::string> check_url(const std::string& url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u) return fail("out of memory");
    if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME); rc != CURLUE_OK)
        return fail(fmt::format("invalid URL `{}`: {}", url, curl_url_strerror(rc)));
    char* scheme = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
        return fail(fmt::format("invalid URL `{}`: no scheme", url));
    std::string s = lower(scheme);
    curl_free(scheme);
    if (s != "http" && s != "https") return fail(fmt::format("URL scheme `{}` is not allowed: only http and https", s));
    return s;
}

const char* env_nonempty(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

}  // namespace

Reply http_fetch(const Call& call) {
    Request req = decode(call);
    if (auto ok = check_url(req.url); !ok) return Reply::error(ok.error());

    ensure_curl();
    Easy e;
    if (!e.h) return Reply::error("failed to create an HTTP client");
    Received got;
    char errbuf[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &got);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e.h, CURLOPT_SSL_VERIFYHOST, 2L);
    // libcurl's built-in bundle path is fixed at build time; honour the usual overrides.
    if (const char* ca = env_nonempty("CURL_CA_BUNDLE")) curl_easy_setopt(e.h, CURLOPT_CAINFO, ca);
    else if (const char* ca2 = env_nonempty("SSL_CERT_FILE")) curl_easy_setopt(e.h, CURLOPT_CAINFO, ca2);
    if (const char* dir = env_nonempty("SSL_CERT_DIR")) curl_easy_setopt(e.h, CURLOPT_CAPATH, dir);

    std::string proxy;
    if (req.proxy_port) {
        // Only a local HTTP proxy (a proxy core's port); the environment's proxy settings,
        // no_proxy included, are not consulted then.
        proxy = fmt::format("http://127.0.0.1:{}", *req.proxy_port);
        curl_easy_setopt(e.h, CURLOPT_PROXY, proxy.c_str());
        curl_easy_setopt(e.h, CURLOPT_NOPROXY, "");
    }

    if (req.timeout_secs && *req.timeout_secs > 0) {
        double ms = std::ceil(*req.timeout_secs * 1000.0);
        curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms));
    }

    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
        if (lower(k) == "content-type") has_content_type = true;
        // "Name;" is libcurl's form for a header with an empty value.
        std::string line = v.empty() ? k + ";" : k + ": " + v;
        e.headers = curl_slist_append(e.headers, line.c_str());
    }
    if (req.body && !has_content_type)
        // JSON bodies are labelled; for the others drop libcurl's form-urlencoded default.
        e.headers = curl_slist_append(e.headers, req.body->is_json ? "Content-Type: application/json" : "Content-Type:");
    // libcurl adds "Expect: 100-continue" for large bodies; peers need not support it.
    if (req.body) e.headers = curl_slist_append(e.headers, "Expect:");
    if (e.headers) curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

    if (req.method == "HEAD") {
        curl_easy_setopt(e.h, CURLOPT_NOBODY, 1L);
    } else if (req.method != "POST" && (req.method != "GET" || req.body)) {
        // POST is left to libcurl (set by POSTFIELDS) so that a 301-303 redirect turns it into GET
        // as browsers do; a custom method string would stick to every redirected request.
        curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }
    if (req.body) {
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->bytes.size()));
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body->bytes.data());
    } else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") {
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE, 0L);
        curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, "");
    }

    CURLcode rc = curl_easy_perform(e.h);
    if (rc != CURLE_OK) {
        std::string detail = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
        while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
        return Reply::error(fmt::format("error sending request for url ({}): {}", req.url, detail));
    }

    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    char* final_url = nullptr;
    curl_easy_getinfo(e.h, CURLINFO_EFFECTIVE_URL, &final_url);
    const bool ok = status >= 200 && status < 300;

    std::string data;
    switch (req.type) {
        case ResponseType::json: {
            // A leading UTF-8 byte-order mark is skipped by the JSON reader but would end up
            // inside the reply text, where it is not JSON whitespace.
            constexpr std::string_view bom = "\xEF\xBB\xBF";
            std::string_view body = got.body;
            if (body.starts_with(bom)) body.remove_prefix(bom.size());
            if (!body.starts_with(bom) && nlohmann::json::accept(body)) {
                data = std::string(body);  // valid JSON: passed on as it came
            } else if (trim(body).empty() && ok) {
                data = "{}";
            } else if (ok) {
                return Reply::error(fmt::format(
                    "failed to parse the response of {} as JSON; use the response type text or binary for a body that is not JSON",
                    req.url));
            } else {
                data = json_string(got.body);  // an error page keeps its raw text
            }
            break;
        }
        case ResponseType::text:
            data = json_string(got.body);
            break;
        case ResponseType::binary:
            data = bytes_to_json(std::span(reinterpret_cast<const std::uint8_t*>(got.body.data()), got.body.size()));
            break;
    }

    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    nlohmann::ordered_json raw = nlohmann::ordered_json::object();
    for (const auto& [k, v] : got.headers) {
        headers[k] = v;
        raw[k].push_back(v);
    }
    std::string out;
    out.reserve(data.size() + 256);
    out += "{\"url\":";
    out += json_string(final_url ? final_url : req.url);
    out += ",\"status\":" + std::to_string(status);
    out += ok ? ",\"ok\":true" : ",\"ok\":false";
    out += ",\"headers\":" + json_text(headers);
    out += ",\"rawHeaders\":" + json_text(raw);
    out += ",\"data\":";
    out += data;
    out += "}";
    return Reply::value(std::move(out));
}

}  // namespace tolvany::services
