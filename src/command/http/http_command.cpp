// `http_request`: argument decoding and the adapter.
#include "command/http/http_command.hpp"

#include <set>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace http {
namespace {

const std::vector<std::string> kRequestFields{"method", "url",       "headers",    "query",
                                              "body",   "multipart", "timeout_ms", "response_type"};
const std::vector<std::string> kPartFields{"name", "filename", "content_type", "value", "content_base64"};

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

std::optional<ResponseType> response_type(const nlohmann::json* f) {
    if (!f || f->is_null()) return std::nullopt;
    if (!f->is_string()) throw DecodeError(reason::invalid_type(reason::describe(*f), "enum ResponseType"));
    const auto& s = f->get_ref<const std::string&>();
    if (s == "json") return ResponseType::json;
    if (s == "text") return ResponseType::text;
    if (s == "binary") return ResponseType::binary;
    throw DecodeError(fmt::format("unknown variant `{}`, expected one of `json`, `text`, `binary`", s));
}

// Watches the parse of the raw `req` text for a member given twice in the record or in a part
// (nlohmann::json keeps only one of them, so this has to look at the text itself).
class DuplicateFinder final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::optional<std::string> found;

    bool null() override { return value(); }
    bool boolean(bool) override { return value(); }
    bool number_integer(number_integer_t) override { return value(); }
    bool number_unsigned(number_unsigned_t) override { return value(); }
    bool number_float(number_float_t, const string_t&) override { return value(); }
    bool string(string_t&) override { return value(); }
    bool binary(binary_t&) override { return value(); }
    bool start_object(std::size_t) override { return open(true); }
    bool start_array(std::size_t) override { return open(false); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        auto& f = frames_.back();
        f.key = k;
        if ((f.kind == Kind::request || f.kind == Kind::part) && !f.keys.insert(k).second && !found) {
            found = fmt::format("duplicate field `{}`", k);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    enum class Kind { request, parts, part, other };
    struct Frame {
        Kind kind;
        bool object;
        std::size_t index = 0;  // array elements seen
        std::string key;        // last member name
        std::set<std::string> keys;
    };

    // What a value opened at the current position is.
    Kind child_kind() const {
        if (frames_.empty()) return Kind::request;
        const auto& f = frames_.back();
        if (f.kind == Kind::request) {
            bool is_multipart = f.object ? f.key == "multipart" : f.index == 5;
            return is_multipart ? Kind::parts : Kind::other;
        }
        if (f.kind == Kind::parts) return Kind::part;
        return Kind::other;
    }
    void advance() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    bool value() {
        advance();
        return true;
    }
    bool open(bool object) {
        Kind k = child_kind();
        advance();
        frames_.push_back(Frame{k, object, 0, {}, {}});
        return true;
    }
    bool close() {
        frames_.pop_back();
        return true;
    }

    std::vector<Frame> frames_;
};

}  // namespace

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

std::optional<std::string> find_duplicate_field(std::string_view raw) {
    DuplicateFinder finder;
    nlohmann::json::sax_parse(raw, &finder, nlohmann::json::input_format_t::json, false);
    return finder.found;
}

}  // namespace http

Reply cmd_http_request(const Call& call) {
    Args a(call.args, "http_request");
    if (auto raw = call.args.find("req")) {
        if (auto dup = http::find_duplicate_field(*raw)) a.fail("req", *dup);
    }
    auto req = a.record<http::HttpRequest>("req", http::decode_http_request);
    return to_reply(http::send(req));
}

}  // namespace tolvany
