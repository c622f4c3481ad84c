#pragma once
// The one HTTP client of the program, over libcurl. Every command and service that speaks HTTP
// sends through it, so that these hold everywhere:
// - libcurl is initialised once per process;
// - only http and https are spoken, also on redirects;
// - the CA file and folder named by the environment (CURL_CA_BUNDLE, else SSL_CERT_FILE;
//   SSL_CERT_DIR) are trusted, for test CAs and private roots;
// - the proxy is the environment's (http_proxy, https_proxy, no_proxy) unless the request names
//   one, which then carries every request;
// - a time limit covers the whole exchange.
// One client holds one connection cache: the hops of one redirect chain reuse it. A client is used
// by one thread at a time.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace tolvany::net {

struct HttpResponse;

struct FormPart {
    std::string name;
    std::string data;
    // With a media type the part is sent as a file (type and file name, when given). Without one,
    // a file name is written into the part's disposition by hand so that no type is guessed from
    // its extension; a part with neither is a plain text field.
    std::optional<std::string> type;
    std::optional<std::string> filename;
};

struct HttpRequest {
    std::string url;
    // Sent as given, letter case included. HEAD asks for no body; GET and POST use libcurl's own
    // requests (so that a followed 301-303 turns a POST into a GET); others are custom requests.
    std::string method = "GET";
    // Header lines as libcurl takes them: "Name: value", "Name;" for an empty value, "Name:" to
    // leave out a header libcurl would add.
    std::vector<std::string> header_lines;
    // The request body, sent as given (also when empty); or a multipart form.
    std::optional<std::string_view> body;
    const std::vector<FormPart>* form = nullptr;
    std::optional<long> timeout_ms;  // whole exchange; values below 1 ms are 1 ms
    int max_redirects = 0;           // 0: a redirect is the answer (see HttpResponse::redirect_url)
    // e.g. "http://127.0.0.1:1080"; the environment is then ignored ("" for no proxy at all)
    std::optional<std::string> proxy;
    // Through `proxy`, a plain-http address too goes in a CONNECT tunnel (the proxy then closes its
    // upstream connection as soon as ours goes, which it may not do for a forwarded request).
    bool proxy_tunnel = false;
    std::optional<std::string> user_agent;
    // libcurl's cookie engine, in memory: cookies set by a response travel on with the redirects
    // that follow (and with later requests of the same client).
    bool cookie_engine = false;
    bool keep_body = true;  // false: the exchange ends at the first body byte (status and headers only)
    std::optional<long> connect_timeout_ms;  // for making the connection alone
    // Ends the exchange when less than one byte per second arrived over this long (at least 1 s), so
    // that a server that stops sending cannot hold a caller that has no whole-exchange limit.
    std::optional<long> stall_timeout_ms;
    // When set, the body goes here as it arrives instead of into HttpResponse::body (whose `status`
    // and `headers_done` are already filled by then); false ends the exchange with a write failure.
    std::function<bool(std::string_view bytes)> body_sink;
    // When set, asked at least once a second during the exchange (and as data moves); false ends it
    // at once with an aborted-by-callback failure, also while nothing arrives.
    std::function<bool()> proceed;
    // When set, called once the last response's headers are done (before any of its body).
    std::function<void(const HttpResponse&)> on_headers;
};

struct HttpResponse {
    long status = 0;  // 0 when no response arrived
    std::string body;
    // Header lines of the last response (after redirects and interim answers), line ends removed,
    // the status line left out.
    std::vector<std::string> header_lines;
    // The last response's header block has ended: a failure after this is a failure of the body.
    bool headers_done = false;
    // The address that answered; known from the moment the headers are done.
    std::string effective_url;
    // For a 3xx answer that was not followed: the absolute address of its Location.
    std::optional<std::string> redirect_url;
};

// A header line split as "name: value": the name in lower case, the value without surrounding
// blanks. nullopt for a folded continuation line or a line without a name.
struct HeaderField {
    std::string name;
    std::string value;
};
std::optional<HeaderField> split_header_line(std::string_view line);

// A body_sink that keeps the body in `body` up to `limit` bytes; a longer body ends the exchange
// and sets `over`.
std::function<bool(std::string_view bytes)> capped_body(std::string& body, std::size_t limit, bool& over);

// Whether `url` parses as an absolute address of scheme http or https (checked on the parsed
// address, not on the text); its scheme in lower case, or the refusal text.
Result<std::string> check_http_url(const std::string& url);

// The canonical reason phrase of a status ("Not Found" for 404); "" for a code without one.
std::string_view reason_phrase(int status);

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // False when libcurl could not create its handle; perform() then fails.
    bool usable() const;

    // Sends one request and fills `out` (also on failure, as far as the exchange got). The error
    // text is libcurl's, without line ends.
    Status perform(const HttpRequest& request, HttpResponse& out);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tolvany::net
