// Page-side HTTP service: one request per call through the program's HTTP client.
#include "host/services/http_service.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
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
#include "core/text.hpp"
#include "net/http_client.hpp"

namespace tolvany::services {
namespace {

constexpr std::string_view kCmd = "http.fetch";

enum class ResponseType { json, text, binary };

// The octets to send. is_json only decides which Content-Type is added when the page names none.
struct Body {
    std::string bytes;
    bool is_json = false;
};

// The page's arguments after checking. The initial values are what a call gets when it leaves a
// member out: a GET whose response is read as JSON.
struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<Body> body;
    std::optional<double> timeout_secs;
    ResponseType type = ResponseType::json;
    std::optional<std::uint16_t> proxy_port;
};

using text::is_token;

// A CR or LF would end the header line early and start another one, and a NUL would cut it short
// once it is handled as a C string.
bool has_line_break(std::string_view s) {
    return s.find_first_of("\r\n") != std::string_view::npos || s.find('\0') != std::string_view::npos;
}

Body decode_body(const Args& a, std::string_view raw) {
    if (text::trim_blank(raw).starts_with('[')) {
        // A byte list as numbers: the form of callers that cannot send octets.
        std::vector<std::uint8_t> out;
        std::string r;
        if (!bytes_from_json(raw, out, r)) a.fail("body", r);
        return Body{std::string(out.begin(), out.end()), false};
    }
    std::string why;
    auto obj = RawObject::parse(std::string(raw), &why);
    if (!obj) a.fail("body", reason::invalid_type("non-object body", "struct Body"));
    auto type_raw = obj->find("type");
    auto payload = obj->find("payload");
    if (!type_raw) a.fail("body", "missing field `type`");
    if (!payload) a.fail("body", "missing field `payload`");
    nlohmann::json type = nlohmann::json::parse(*type_raw, nullptr, false);
    if (!type.is_string()) a.fail("body", reason::invalid_type(reason::describe(type), "a body type"));
    const std::string t = text::ascii_lower(type.get<std::string>());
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
        r.method = text::ascii_upper(*m);
        if (!is_token(r.method)) a.fail("method", reason::invalid_value(json_string(*m), "an HTTP method"));
    }
    if (auto h = a.opt_record<HeaderMap>("headers", decode_header_map))
        r.headers = std::move(*h);
    if (const auto* octets = call.args.find_bytes("body")) {
        r.body = Body{std::string(octets->begin(), octets->end()), false};
    } else if (auto raw = call.args.find("body"); raw && text::trim_blank(*raw) != "null") {
        r.body = decode_body(a, *raw);
    }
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
                auto s = text::ascii_lower(j.get<std::string>());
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

}  // namespace

HeaderMap decode_header_map(const nlohmann::json& j) {
    if (!j.is_object()) throw DecodeError(reason::invalid_type(reason::describe(j), "a map"));
    HeaderMap out;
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
}

Reply http_fetch(const Call& call) {
    Request req = decode(call);
    if (auto ok = net::check_http_url(req.url); !ok) return Reply::error(ok.error());

    net::HttpClient client;
    if (!client.usable()) return Reply::error("failed to create an HTTP client");
    net::HttpRequest out;
    out.url = req.url;
    out.method = req.method;
    out.max_redirects = 10;
    // Only a local HTTP proxy (a proxy core's port); the environment's proxy settings, no_proxy
    // included, are not consulted then.
    if (req.proxy_port) out.proxy = fmt::format("http://127.0.0.1:{}", *req.proxy_port);
    if (req.timeout_secs && *req.timeout_secs > 0) {
        double ms = std::ceil(*req.timeout_secs * 1000.0);
        out.timeout_ms = ms >= static_cast<double>(LONG_MAX) ? LONG_MAX : static_cast<long>(ms);
    }
    bool has_content_type = false;
    for (const auto& [k, v] : req.headers) {
        if (text::iequals(k, "content-type")) has_content_type = true;
        // "Name;" is libcurl's form for a header with an empty value.
        out.header_lines.push_back(v.empty() ? k + ";" : k + ": " + v);
    }
    if (req.body && !has_content_type)
        // JSON bodies are labelled; for the others drop libcurl's form-urlencoded default.
        out.header_lines.emplace_back(req.body->is_json ? "Content-Type: application/json" : "Content-Type:");
    // libcurl adds "Expect: 100-continue" for large bodies; peers need not support it.
    if (req.body) out.header_lines.emplace_back("Expect:");
    if (req.body) out.body = std::string_view(req.body->bytes);
    else if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH") out.body = std::string_view();

    net::HttpResponse got;
    if (auto sent = client.perform(out, got); !sent.ok())
        return Reply::error(fmt::format("error sending request for url ({}): {}", req.url, sent.error()));
    const long status = got.status;
    const bool ok = status >= 200 && status < 300;

    nlohmann::ordered_json headers = nlohmann::ordered_json::object();
    nlohmann::ordered_json raw = nlohmann::ordered_json::object();
    for (const auto& line : got.header_lines) {
        auto field = net::split_header_line(line);
        if (!field) continue;
        headers[field->name] = field->value;
        raw[field->name].push_back(field->value);
    }
    std::string head;
    head += "{\"url\":";
    head += json_string(got.effective_url.empty() ? req.url : got.effective_url);
    head += ",\"status\":" + std::to_string(status);
    head += ok ? ",\"ok\":true" : ",\"ok\":false";
    head += ",\"headers\":" + json_text(headers);
    head += ",\"rawHeaders\":" + json_text(raw);

    if (req.type == ResponseType::binary) {
        // The body as octets: the reply is a byte list framed as described in the header.
        head += "}";
        std::vector<std::uint8_t> frame;
        frame.reserve(4 + head.size() + got.body.size());
        const auto n = static_cast<std::uint32_t>(head.size());
        for (int i = 0; i < 4; ++i) frame.push_back(static_cast<std::uint8_t>((n >> (8 * i)) & 0xff));
        frame.insert(frame.end(), head.begin(), head.end());
        frame.insert(frame.end(), got.body.begin(), got.body.end());
        std::string().swap(got.body);
        return Reply::octets(std::move(frame));
    }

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
            } else if (text::trim_blank(body).empty() && ok) {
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
            break;  // answered above
    }

    std::string reply = std::move(head);
    reply.reserve(reply.size() + data.size() + 10);
    reply += ",\"data\":";
    reply += data;
    reply += "}";
    return Reply::value(std::move(reply));
}

}  // namespace tolvany::services
