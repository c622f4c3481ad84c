// `http_request`: argument decoding and the adapter.
#include "command/http/http_command.hpp"


#include <fmt/format.h>

#include "core/args.hpp"
#include "core/json_members.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace http {
namespace {

// The order counts as well as the names: in the array form a value is known by its position, and
// find_duplicate_field relies on `multipart` being at index 5.
const std::vector<std::string> kRequestFields{"method", "url",       "headers",    "query",
                                              "body",   "multipart", "timeout_ms", "response_type"};
const std::vector<std::string> kPartFields{"name", "filename", "content_type", "value", "content_base64"};

// An absent field and a null both give nullopt, while `{}` gives an empty map. One value that is
// not a string fails the whole map.
std::optional<std::map<std::string, std::string>> text_map(const nlohmann::json* f) {
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_object()) throw DecodeError(reason::invalid_type(reason::describe(*f), "a map"));
    std::map<std::string, std::string> out;
    for (const auto& [k, v] : f->items()) {
        if (!v.is_string()) throw DecodeError(reason::invalid_type(reason::describe(v), "a string"));
        out[k] = v.get<std::string>();
    }
    return out;
}

// Nothing here demands a value or content_base64; send leaves out a part that has neither. The
// base64 stays text until send decodes it.
MultipartPart decode_part(const nlohmann::json& j) {
    RecordReader r(j, "MultipartPart", kPartFields);
    MultipartPart p;
    p.name = r.text("name");
    p.filename = r.opt_text("filename");
    p.content_type = r.opt_text("content_type");
    p.value = r.opt_text("value");
    p.content_base64 = r.opt_text("content_base64");
    return p;
}

// Variants match by exact case. With no value given, send returns the body as text, the same as
// for `json` and `text`.
std::optional<ResponseType> response_type(const nlohmann::json* f) {
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_string()) throw DecodeError(reason::invalid_type(reason::describe(*f), "enum ResponseType"));
    const auto& s = f->get_ref<const std::string&>();
    if (s == "json") return ResponseType::json;
    if (s == "text") return ResponseType::text;
    if (s == "binary") return ResponseType::binary;
    throw DecodeError(fmt::format("unknown variant `{}`, expected one of `json`, `text`, `binary`", s));
}

}  // namespace

// Fields are read one after another and the first DecodeError leaves at once, so the order of
// these lines decides which of several faults is reported.
HttpRequest decode_http_request(const nlohmann::json& j) {
    RecordReader r(j, "HttpRequest", kRequestFields);
    HttpRequest req;
    req.method = r.text("method");
    req.url = r.text("url");
    req.headers = text_map(r.field("headers"));
    req.query = text_map(r.field("query"));
    req.body = r.opt_text("body");
    if (const auto* f = r.field("multipart"); f && !f->is_null()) {
        if (!f->is_array()) throw DecodeError(reason::invalid_type(reason::describe(*f), "a sequence"));
        std::vector<MultipartPart> parts;
        for (const auto& e : *f) parts.push_back(decode_part(e));
        req.multipart = std::move(parts);
    }
    req.timeout_ms = r.opt_u64("timeout_ms");
    req.response_type = response_type(r.field("response_type"));
    return req;
}

// This works on the raw text because a parsed JSON object keeps one value per name, so the repeat
// could no longer be seen.
std::optional<std::string> find_duplicate_field(std::string_view raw) {
    // The record itself and each multipart part (the member "multipart", or the sixth value of the
    // array form).
    auto dup = find_duplicate_member(raw, [](std::span<const JsonStep> path) {
        // An empty path is the record itself. A part has two steps: `multipart` then 2 in the
        // object form, 5 then 2 in the array form. Names repeated inside `headers` or `query` have
        // a one-step path and are not reported.
        if (path.empty()) return true;
        if (path.size() != 2 || !path[1].is_index) return false;
        return path[0].is_index ? path[0].index == 5 : path[0].key == "multipart";
    });
    if (!dup) return std::nullopt;
    return fmt::format("duplicate field `{}`", *dup);
}

}  // namespace http

// The duplicate check comes before decoding, so a repeated member is reported ahead of a wrong
// type. Failures from send become an error reply; on success the JSON text is already complete.
Reply cmd_http_request(const Call& call) {
    Args a(call.args, "http_request");
    if (auto raw = call.args.find("req")) {
        if (auto dup = http::find_duplicate_field(*raw)) a.fail("req", *dup);
    }
    auto req = a.record<http::HttpRequest>("req", http::decode_http_request);
    auto response = http::send(req);
    if (!response) return Reply::error(std::move(response).take_error());
    return Reply::value(http::response_json(*response));
}

}  // namespace tolvany
