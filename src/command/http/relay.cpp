// Sending one relayed request: redirects are followed here, hop by hop, on one client.
#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "command/http/address.hpp"
#include "command/http/http_command.hpp"
#include "core/base64.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace tolvany::http {
namespace {

using text::ascii_lower;
using text::is_header_value;
using text::is_token;

// Response header values kept in the reply: visible ASCII, space and tab only.
bool is_visible_ascii(std::string_view v) {
    // DEL and every byte above it are refused too, so no raw non-ASCII byte gets into the reply's
    // JSON through a header. An empty value passes.
    for (unsigned char c : v)
        if ((c < 0x20 && c != '\t') || c > 0x7E) return false;
    return true;
}

// media type: type "/" subtype *( ";" name "=" (token / quoted-string) )
bool is_media_type(std::string_view s) {
    auto semi = s.find(';');
    auto essence = text::trim_ows(s.substr(0, semi));
    auto slash = essence.find('/');
    if (slash == std::string_view::npos || !is_token(essence.substr(0, slash)) || !is_token(essence.substr(slash + 1)))
        return false;
    // Every semicolon must be followed by a full parameter: `text/plain; charset="utf-8"` passes,
    // while `text/plain;` leaves an empty one without `=` and is refused.
    while (semi != std::string_view::npos) {
        s.remove_prefix(semi + 1);
        semi = s.find(';');
        auto param = text::trim_ows(s.substr(0, semi));
        auto eq = param.find('=');
        if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return false;
        auto v = param.substr(eq + 1);
        bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
        if (!quoted && !is_token(v)) return false;
    }
    return true;
}

// Request headers by name, case-insensitively unique; the last value set wins.
class HeaderSet {
public:
    // A replaced header keeps its place in the list but takes the spelling of the new name.
    void set(std::string name, std::string value) {
        for (auto& h : items_) {
            if (text::iequals(h.first, name)) {
                h = {std::move(name), std::move(value)};
                return;
            }
        }
        items_.emplace_back(std::move(name), std::move(value));
    }
    bool has(std::string_view name) const {
        for (const auto& h : items_)
            if (text::iequals(h.first, name)) return true;
        return false;
    }
    void remove(std::string_view name) {
        std::erase_if(items_, [&](const auto& h) { return text::iequals(h.first, name); });
    }
    const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }

private:
    std::vector<std::pair<std::string, std::string>> items_;
};

// Other 3xx answers, such as 304, go back to the page as ordinary responses.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Ten redirects are followed and the eleventh is an error, so one call sends at most eleven
// requests.
constexpr int kMaxRedirects = 10;

// The Location field of a response, as the server wrote it.
std::optional<std::string> location_of(const net::HttpResponse& res) {
    for (const auto& line : res.header_lines)
        if (auto field = net::split_header_line(line); field && text::iequals(field->name, "location"))
            return std::string(field->value);
    return std::nullopt;
}

}  // namespace

Result<HttpResponse> send(const HttpRequest& req) {
    net::HttpClient client;
    if (!client.usable()) return fail("builder error: the HTTP client could not be created");
    const auto started = std::chrono::steady_clock::now();

    if (!is_token(req.method)) return fail("invalid HTTP method");

    // Read once: the key is judged by this reading and its serialisation is what is sent.
    auto parsed = parse_url(req.url);
    if (!parsed.ok()) return fail(parsed.error());
    WebUrl url = std::move(parsed).value();

    if (req.query && !req.query->empty() && url.special) {
        std::string q = url.query.value_or("");
        for (const auto& [k, v] : *req.query) {
            if (!q.empty()) q += '&';
            q += form_encode(k);
            q += '=';
            q += form_encode(v);
        }
        url.query = std::move(q);
    }
    std::string url_text = url.href();
    const std::string scheme = url.scheme;
    const std::string host = url.host;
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

    // The form's parts, checked and decoded once; the client builds the form for every hop.
    std::vector<net::FormPart> form;
    if (req.multipart) {
        for (const auto& p : *req.multipart) {
            if (p.content_base64) {
                auto bytes = base64::decode(*p.content_base64);
                if (!bytes.ok()) return fail(fmt::format("invalid base64: {}", bytes.error()));
                if (p.content_type && !is_media_type(*p.content_type))
                    return fail(fmt::format("builder error: invalid media type `{}`", *p.content_type));
                form.push_back({p.name, std::move(bytes).value(), p.content_type, p.filename});
            } else if (p.value) {
                form.push_back({p.name, *p.value, std::nullopt, std::nullopt});  // a text part: name and value only
            }
        }
        headers.remove("content-type");  // the form supplies its own, with the boundary
    }
    if (builder_error) return fail(*builder_error);

    // Redirects are followed here, not by curl, which keeps a custom method on every hop:
    // 301, 302 and 303 turn into a GET without a body (HEAD stays HEAD), 307 and 308 repeat the
    // request; credentials and cookies never follow a redirect to another origin.
    std::string method = req.method;
    const bool is_form = req.multipart.has_value();
    bool with_body = is_form || req.body;
    std::string origin = url.origin();
    for (int redirects = 0;; ++redirects) {
        net::HttpRequest hop;
        hop.url = url_text;
        hop.method = method;
        for (const auto& [name, value] : headers.items())
            hop.header_lines.push_back(value.empty() ? name + ";" : name + ": " + value);
        if (!headers.has("expect")) hop.header_lines.emplace_back("Expect:");
        // A raw body (or an empty POST) has no content type of its own; curl would add a form type.
        if (!(is_form && with_body) && !headers.has("content-type")) hop.header_lines.emplace_back("Content-Type:");
        if (req.timeout_ms) {
            // One limit for the whole call, redirects included.
            auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
            std::uint64_t used = static_cast<std::uint64_t>(spent.count());
            if (redirects > 0 && used >= *req.timeout_ms)
                return fail(fmt::format("error sending request for url ({}): operation timed out", url_text));
            std::uint64_t left = *req.timeout_ms - std::min(used, *req.timeout_ms);
            hop.timeout_ms = left > static_cast<std::uint64_t>(LONG_MAX) ? LONG_MAX : static_cast<long>(left);
        }
        if (with_body && is_form) hop.form = &form;
        else if (with_body) hop.body = std::string_view(*req.body);
        else if (method == "POST") hop.body = std::string_view();  // an empty POST

        net::HttpResponse res;
        if (auto sent = client.perform(hop, res); !sent.ok()) {
            if (res.headers_done) return fail(fmt::format("error decoding response body: {}", sent.error()));
            return fail(fmt::format("error sending request for url ({}): {}", url_text, sent.error()));
        }
        const long status = res.status;

        // The Location is read against the address it came from, by the same reader as the first one.
        std::optional<WebUrl> next;
        if (is_redirect(status) && res.redirect_url) {
            if (auto location = location_of(res)) {
                auto target = parse_url(*location, &url);
                if (target.ok()) next = std::move(target).value();  // an unusable Location ends the chain here
            }
        }
        if (next) {
            if (next->scheme != "http" && next->scheme != "https")
                return fail(fmt::format("error following redirect for url ({}): URL scheme is not allowed", url_text));
            if (redirects >= kMaxRedirects)
                return fail(fmt::format("error following redirect for url ({}): too many redirects", url_text));
            if (status == 301 || status == 302 || status == 303) {
                with_body = false;
                for (const char* h : {"content-type", "content-length", "content-encoding", "transfer-encoding"})
                    headers.remove(h);
                if (method != "GET" && method != "HEAD") method = "GET";
            }
            std::string next_origin = next->origin();
            if (next_origin != origin) {
                for (const char* h : {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"})
                    headers.remove(h);
                origin = std::move(next_origin);
            }
            url = std::move(*next);
            url_text = url.href();
            continue;
        }

        nlohmann::ordered_json response_headers = nlohmann::ordered_json::object();
        for (const auto& line : res.header_lines) {
            auto field = net::split_header_line(line);
            if (field && is_visible_ascii(field->value)) response_headers[field->name] = std::move(field->value);
        }
        HttpResponse out;
        out.status = static_cast<std::uint16_t>(status);
        out.is_base64 = req.response_type == ResponseType::binary;
        if (out.is_base64) {
            out.body = std::move(res.body);
        } else {
            std::string ct = response_headers.contains("content-type") ? response_headers["content-type"].get<std::string>() : "";
            out.text = decode_body_text(res.body, ct);
        }
        out.headers = std::move(response_headers);
        return out;
    }
}

// The outer object is put together by hand, so the braces, commas and quotes of these pieces must
// fit each other exactly.
std::string response_json(const HttpResponse& r) {
    std::string out = fmt::format(R"({{"status":{},"headers":)", r.status);
    out += json_text(r.headers);
    out += R"(,"data":)";
    if (r.is_base64) {
        // Base64 turns each started group of 3 bytes into 4 characters: 10 bytes make 4 groups, so
        // 16. The further 24 cover the opening quote and the 19 characters of the ending, so a
        // large body does not make the string grow again.
        out.reserve(out.size() + (r.body.size() + 2) / 3 * 4 + 24);
        out += '"';
        base64::encode_to(out, r.body);
        out += R"(","is_base64":true})";
    } else {
        // No quotes are added here, unlike in the base64 branch: json_string supplies them along
        // with the escaping.
        out += json_string(r.text);
        out += R"(,"is_base64":false})";
    }
    return out;
}

}  // namespace tolvany::http
