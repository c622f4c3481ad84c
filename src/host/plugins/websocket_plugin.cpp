/*
 * Turns the page's connect and send calls into operations on the connections in net::ws. A connect
 * call decodes its arguments, wraps the calling page's channel in a sink and replies with the
 * connection's id. What the peer sends later reaches the page through that sink, not through a
 * reply. A send call names the id again and translates the page's {type, data} message into an
 * Outgoing.
 */
#include "host/plugins/websocket_plugin.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/args.hpp"
#include "core/host_port.hpp"
#include "core/reply.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "net/ws_connections.hpp"

namespace tolvany::plugins {
namespace {

namespace wsx = net::ws;
using nlohmann::json;

// Writes the payload as an array of numbers: "Hi" becomes [72,105]. Reading it as unsigned char
// keeps byte 0xFF at 255 and not -1.
json bytes_json(std::string_view payload) {
    json bytes = json::array();
    for (unsigned char c : payload) bytes.push_back(c);
    return bytes;
}

// Invalid UTF-8, which a peer may send, is replaced by the substitute character; the default
// handler would throw.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// What a connection receives, as the page's listener gets it: binary messages as bytes, every other
// message as the JSON text {"type": "Text"|"Ping"|"Pong"|"Close", "data": ...}.
class ChannelSink final : public wsx::Sink {
public:
    explicit ChannelSink(std::shared_ptr<PageChannel> ch) : ch_(std::move(ch)) {}
    bool text(std::string data) override { return ch_->send_text(dump({{"type", "Text"}, {"data", std::move(data)}})); }
    bool binary(std::vector<std::uint8_t> b) override { return ch_->send_binary(std::move(b)); }
    void ping(std::string payload) override { ch_->send_text(dump({{"type", "Ping"}, {"data", bytes_json(payload)}})); }
    void pong(std::string payload) override { ch_->send_text(dump({{"type", "Pong"}, {"data", bytes_json(payload)}})); }
    void closed(std::uint16_t code, std::string reason) override {
        // Code 1000 with reason "bye" gives data {"code":1000,"reason":"bye"}, an object where the
        // other types carry a string or an array.
        ch_->send_text(dump({{"type", "Close"}, {"data", {{"code", code}, {"reason", std::move(reason)}}}}));
    }
    bool alive() const override { return ch_->open(); }

private:
    std::shared_ptr<PageChannel> ch_;
};

std::uint64_t whole(const Args& a, std::string_view key) {
    double v = a.number(key);
    // Written as !(v >= 0) so that NaN is refused along with negatives; 2.5 fails the floor test.
    // The upper limit is 2^53 - 1, since above it a double can no longer tell neighbouring
    // integers apart.
    if (!(v >= 0) || v != std::floor(v) || v > 9007199254740991.0)
        a.fail(key, reason::invalid_value(fmt::format("floating point `{}`", v), "a whole number"));
    return static_cast<std::uint64_t>(v);
}

// A missing, non-integer, zero or negative setting gives the fallback, so a timeout of 0 cannot be
// used to switch the limit off.
std::chrono::milliseconds setting_ms(const char* key, std::int64_t fallback) {
    const json* v = setting(key);
    return std::chrono::milliseconds(v && v->is_number_integer() && v->get<std::int64_t>() > 0 ? v->get<std::int64_t>()
                                                                                                : fallback);
}

std::string byte_string(const json& data) {
    std::string out;
    // Null counts as an empty payload, so a Ping or Pong may leave out its data.
    if (data.is_null()) return out;
    if (!data.is_array()) throw DecodeError(reason::invalid_type(reason::describe(data), "a sequence of bytes"));
    for (const auto& b : data) {
        // Refuses -1, 256 and 1.5 alike, so the cast below cannot lose anything.
        if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
            throw DecodeError(reason::invalid_value(reason::describe(b), "a byte"));
        out += static_cast<char>(b.get<std::uint64_t>());
    }
    return out;
}

}  // namespace

Reply websocket_connect(const Call& call) {
    Args a(call.args, call.cmd);
    std::string url = a.text("url");
    std::uint64_t channel_id = whole(a, "onMessage");
    wsx::ConnectOptions o;
    auto opts = a.opt_record<wsx::ConnectOptions>("options", [](const json& j) {
        wsx::ConnectOptions r;
        if (!j.is_object()) throw DecodeError(reason::invalid_type(reason::describe(j), "struct options"));
        // Null is treated like an absent option here and for the headers, and leaves the default
        // in place.
        if (auto it = j.find("writeBufferSize"); it != j.end() && !it->is_null()) {
            if (!it->is_number_unsigned()) throw DecodeError(reason::invalid_type(reason::describe(*it), "usize"));
            r.write_buffer_size = it->get<std::size_t>();
        }
        if (auto it = j.find("headers"); it != j.end() && !it->is_null()) {
            if (!it->is_array()) throw DecodeError(reason::invalid_type(reason::describe(*it), "a sequence"));
            // Headers come as a list of pairs, which keeps their order and lets a name occur
            // twice.
            for (const auto& h : *it) {
                if (!h.is_array() || h.size() != 2 || !h[0].is_string() || !h[1].is_string())
                    throw DecodeError(reason::invalid_type(reason::describe(h), "a [name, value] pair of strings"));
                r.headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
            }
        }
        return r;
    });
    if (opts) o = std::move(*opts);
    // The first bad pair ends the call before any connection is tried. The error repeats the
    // header's name but not its value.
    for (const auto& [name, value] : o.headers)
        if (!text::is_header_value(name) || !text::is_header_value(value))
            return Reply::error(fmt::format("invalid header {}", name));
    // The timeouts must be set after the page's options are moved into o, because that assignment
    // replaces the whole struct. They come from the settings alone.
    o.idle_timeout = setting_ms("websocket.idle_timeout_ms", 30000);
    o.handshake_timeout = setting_ms("websocket.handshake_timeout_ms", 30000);
    // The channel belongs to the window that made the call, so received messages go to that page.
    auto sink = std::make_shared<ChannelSink>(host().channel(call.window, channel_id));
    auto id = wsx::connect(url, o, sink);
    if (!id) return Reply::error(std::move(id).take_error());
    // The page passes this number back as "id" in each send call.
    return Reply::value(std::to_string(id.value()));
}

Reply websocket_send(const Call& call) {
    Args a(call.args, call.cmd);
    std::uint64_t id = whole(a, "id");
    auto message = a.record<json>("message", [](const json& j) {
        if (!j.is_object() || !j.contains("type") || !j["type"].is_string())
            throw DecodeError(reason::invalid_type(reason::describe(j), "a message {type, data}"));
        return j;
    });
    const std::string type = message["type"];
    // Missing data becomes null, which is an empty payload for Ping and Pong but an error for
    // Text.
    const json data = message.value("data", json());
    wsx::Outgoing m;
    try {
        if (type == "Text") {
            if (!data.is_string()) throw DecodeError(reason::invalid_type(reason::describe(data), "a string"));
            m.kind = wsx::Outgoing::Kind::text;
            m.data = data.get<std::string>();
        } else if (type == "Binary") {
            m.kind = wsx::Outgoing::Kind::binary;
            // A separate "data" argument of the call takes precedence over the message's own data,
            // which is otherwise read as an array of numbers.
            if (call.args.find_bytes("data") || call.args.find("data")) {
                auto bytes = a.bytes("data");
                m.data.assign(bytes.begin(), bytes.end());
            } else {
                m.data = byte_string(data);
            }
        } else if (type == "Ping" || type == "Pong") {
            m.kind = type == "Ping" ? wsx::Outgoing::Kind::ping : wsx::Outgoing::Kind::pong;
            m.data = byte_string(data);
        } else if (type == "Close") {
            m.kind = wsx::Outgoing::Kind::close;
            // Without an object the message closes with the default code and reason. A code
            // outside 0 to 65535 is an error, while a reason that is no string is ignored.
            if (data.is_object()) {
                if (auto c = data.find("code"); c != data.end()) {
                    if (!c->is_number_unsigned() || c->get<std::uint64_t>() > 65535)
                        throw DecodeError(reason::invalid_value(reason::describe(*c), "u16"));
                    m.code = static_cast<std::uint16_t>(c->get<std::uint64_t>());
                }
                if (auto r = data.find("reason"); r != data.end() && r->is_string()) m.reason = r->get<std::string>();
            }
        } else {
            throw DecodeError(fmt::format("unknown variant `{}`, expected one of `Text`, `Binary`, `Ping`, `Pong`, `Close`", type));
        }
    } catch (const DecodeError& e) {
        // Reports each decoding error above against the "message" argument, as byte_string and the
        // checks here do not know which argument they read.
        a.fail("message", e.what());
    }
    return to_reply(wsx::send(id, std::move(m)));
}

}  // namespace tolvany::plugins
