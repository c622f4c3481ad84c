#include "host/call_request.hpp"

#include <algorithm>
#include <exception>
#include <new>

#include <variant>

#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "host/services/access.hpp"
#include "core/reply.hpp"
#include "core/text.hpp"

namespace tolvany::bridge {
namespace {

// Bytes read from the body at a time.
constexpr std::size_t kPiece = 64 * 1024;

bool same_key(std::string_view a, std::string_view b) {
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char d = 0;
    for (std::size_t i = 0; i < a.size(); ++i) d |= static_cast<unsigned char>(a[i] ^ b[i]);
    return d == 0;
}

// Whether a Content-Type header names the bridge's own type (parameters ignored).
bool is_call_type(std::string_view type) {
    auto semi = type.find(';');
    return text::iequals(text::trim_ows(type.substr(0, semi)), kCallType);
}

enum class Read { full, ended, failed };

// Reads up to `want` bytes into `out` (appended), growing it no further than the bytes received
// ask for: a length the body does not hold is never allocated. Stops early only at the body's end.
template <class Buffer>
Read read_into(const BodySource& body, Buffer& out, std::uint64_t want, std::vector<char>& piece) {
    std::uint64_t have = 0;
    while (have < want) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), want - have));
        std::ptrdiff_t got = body(piece.data(), n);
        if (got == 0) return Read::ended;
        if (got < 0 || static_cast<std::size_t>(got) > n) return Read::failed;
        if (out.size() + static_cast<std::size_t>(got) > out.capacity()) {
            std::uint64_t grown = std::max<std::uint64_t>(out.size() * 2, out.size() + kPiece);
            out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(grown, out.size() - have + want)));
        }
        out.insert(out.end(), piece.data(), piece.data() + got);
        have += static_cast<std::uint64_t>(got);
    }
    return Read::full;
}

struct Refused {
    std::string why;
};

// The envelope with its byte lists beside it, or the reason it is no call.
std::variant<RawObject, Refused> read_message(const CallRequest& request, std::uint64_t limit) {
    auto invalid = [](std::string_view why) { return Refused{fmt::format("invalid call message: {}", why)}; };
    if (request.method != "POST" || !request.body) return invalid("a call is a POST with the message as its body");
    if (!is_call_type(request.content_type)) return invalid(fmt::format("a call's content type is {}", kCallType));
    std::vector<Octets> octets;
    std::optional<std::uint64_t> json_length;
    if (!request.octets.empty() || !request.json_length.empty()) {
        auto parsed = parse_octets(request.octets);
        json_length = text::decimal_u64(request.json_length);
        if (!parsed || !json_length || request.octets.empty()) return invalid("bad byte-list header");
        octets = std::move(*parsed);
        // Each length is at most the limit, so the sum cannot wrap before it is checked.
        std::uint64_t total = *json_length;
        bool within = total <= limit;
        for (const auto& o : octets) {
            within = within && o.length <= limit - total;
            if (within) total += o.length;
        }
        if (!within) return invalid("bad byte-list header");
    }
    std::vector<char> piece(kPiece);
    std::string text;
    std::vector<std::pair<std::string, std::vector<std::uint8_t>>> parts;
    auto short_body = [&](Read r) {
        return invalid(r == Read::failed ? "the body could not be read" : "the body is shorter than its header says");
    };
    if (!json_length) {
        // A bare envelope: read to its end, up to the limit.
        Read r = read_into(request.body, text, limit + 1, piece);
        if (r == Read::full) return invalid("the body is too large");
        if (r == Read::failed) return short_body(r);
    } else {
        if (Read r = read_into(request.body, text, *json_length, piece); r != Read::full) return short_body(r);
        for (auto& o : octets) {
            std::vector<std::uint8_t> bytes;
            if (Read r = read_into(request.body, bytes, o.length, piece); r != Read::full) return short_body(r);
            parts.emplace_back(std::move(o.name), std::move(bytes));
        }
        if (request.body(piece.data(), 1) > 0) return invalid("the body is longer than its header says");
    }
    std::string why;
    auto obj = RawObject::parse(std::move(text), &why);
    if (!obj) return invalid(why);
    for (auto& [name, bytes] : parts) obj->put_bytes(std::move(name), std::move(bytes));
    return std::move(*obj);
}

void answer(const std::shared_ptr<ReplySink>& sink, const WindowRef& window, std::string why) {
    Call c;
    c.window = window;
    c.sink = sink;
    c.reply(Reply::error(std::move(why)));
}

}  // namespace

routing::KeyKind key_kind(std::string_view presented, const WindowKeys& keys) {
    if (same_key(presented, keys.own)) return routing::KeyKind::own;
    if (same_key(presented, keys.grant)) return routing::KeyKind::grant;
    return routing::KeyKind::none;
}

std::optional<std::vector<Octets>> parse_octets(std::string_view list) {
    std::vector<Octets> out;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = list.substr(0, comma);
        list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
        auto colon = item.rfind(':');
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        auto length = text::decimal_u64(item.substr(colon + 1));
        if (!length) return std::nullopt;
        auto encoded = boost::urls::make_pct_string_view(item.substr(0, colon));
        if (!encoded) return std::nullopt;
        std::string name;
        encoded->decode({}, boost::urls::string_token::assign_to(name));
        out.push_back({std::move(name), *length});
    }
    return out;
}

void serve_call(routing::Router& router, const CallRequest& request, routing::Caller from, const WindowKeys& keys,
                const std::shared_ptr<ReplySink>& sink, std::uint64_t limit) {
    try {
        from.key = key_kind(request.key, keys);
        if (from.origin.empty()) from.origin = request.origin;
        if (from.key == routing::KeyKind::none) {
            answer(sink, from.window,
                   access::refusal(from.origin.empty() ? from.page_uri : from.origin, "a call without the window's key"));
            return;
        }
        auto message = read_message(request, limit);
        if (auto* refused = std::get_if<Refused>(&message)) {
            answer(sink, from.window, std::move(refused->why));
            return;
        }
        router.route(std::move(std::get<RawObject>(message)), from, sink);
    } catch (const std::bad_alloc&) {
        answer(sink, from.window, "invalid call message: the body is too large");
    } catch (const std::exception& e) {
        answer(sink, from.window, fmt::format("the call failed: {}", e.what()));
    } catch (...) {
        answer(sink, from.window, "the call failed");
    }
}

}  // namespace tolvany::bridge
