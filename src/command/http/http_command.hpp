#pragma once
// The HTTP relay: one command through which the page reaches the AI services.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/call.hpp"
#include "core/result.hpp"

namespace tolvany {

Reply cmd_http_request(const Call& call);

namespace http {

struct MultipartPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> content_type;
    std::optional<std::string> value;
    std::optional<std::string> content_base64;
};

enum class ResponseType { json, text, binary };

struct HttpRequest {
    std::string method;
    std::string url;
    std::optional<std::map<std::string, std::string>> headers;
    std::optional<std::map<std::string, std::string>> query;
    std::optional<std::string> body;
    std::optional<std::vector<MultipartPart>> multipart;
    std::optional<std::uint64_t> timeout_ms;
    std::optional<ResponseType> response_type;
};

// Decodes `req` (object or array form); throws DecodeError with the reason.
HttpRequest decode_http_request(const nlohmann::json& j);
// Finds a member given twice in the raw `req` text (top level or in a multipart part);
// the reason text, or nullopt.
std::optional<std::string> find_duplicate_field(std::string_view raw);

struct HttpResponse {
    std::uint16_t status = 0;
    nlohmann::ordered_json headers = nlohmann::ordered_json::object();  // lower-case names
    bool is_base64 = false;  // `data` is the body in base64, else the body decoded as text
    std::string body;        // the bytes as received, when is_base64
    std::string text;        // the decoded text, when not
};

// Sends the request; the response whose reply is written by response_json.
Result<HttpResponse> send(const HttpRequest& req);

// The reply text {"status", "headers", "data", "is_base64"}. A binary body's base64 is written
// straight into the text: it needs no escaping, and it may be tens of megabytes.
std::string response_json(const HttpResponse& r);

// ---- credentials ----
// The bearer key for a request to `scheme`://`host` (host in lower case), or nullopt when none
// applies. Reads the settings and the environment anew at every call.
std::optional<std::string> credential_for(std::string_view scheme, std::string_view host);
// Whether `host` is `domain` or one of its sub-domains; an empty domain matches nothing.
bool host_in_domain(std::string_view host, std::string_view domain);

// ---- codecs ----
// Body bytes as UTF-8 text: a byte-order mark decides, else the charset of `content_type`, else UTF-8;
// invalid sequences become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);

}  // namespace http
}  // namespace tolvany
