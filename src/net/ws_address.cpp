// Websocket addresses, keys and upgrade requests.
#include <openssl/rand.h>

#include <algorithm>
#include <random>

#include "core/base64.hpp"
#include "core/text.hpp"
#include "net/ws_client.hpp"

namespace tolvany::net {

// Cuts the text in steps: scheme, authority up to the first `/`, `?` or `#`, then host and port
// out of the authority. `h:8080/chat?x=1#top` after the scheme gives host `h`, port 8080 and
// target `/chat?x=1`.
Result<WsAddress> parse_ws_url(std::string_view url) {
    WsAddress a;
    auto sep = url.find("://");
    if (sep == std::string_view::npos) return fail("invalid websocket address: no scheme");
    auto scheme = text::ascii_lower(url.substr(0, sep));
    if (scheme == "wss") a.tls = true;
    else if (scheme != "ws") return fail("invalid websocket address: the scheme must be ws or wss");
    auto rest = url.substr(sep + 3);
    auto slash = rest.find_first_of("/?#");
    a.authority = std::string(rest.substr(0, slash));
    a.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    if (auto hash = a.target.find('#'); hash != std::string::npos) a.target.erase(hash);
    // The fragment is gone by now, so `#top` alone leaves an empty target and becomes `/`, while
    // `?x=1` becomes `/?x=1`.
    if (a.target.empty() || a.target.front() != '/') a.target.insert(0, "/");
    if (a.authority.find('@') != std::string::npos) return fail("invalid websocket address: user information is not allowed");
    std::string_view auth = a.authority;
    std::string_view port_text;
    // An IPv6 literal holds colons itself, so its port is looked for after the bracket. host loses
    // the brackets; authority keeps them for the Host header.
    if (auth.starts_with("[")) {
        auto close = auth.find(']');
        if (close == std::string_view::npos) return fail("invalid websocket address: invalid IPv6 address");
        a.host = std::string(auth.substr(1, close - 1));
        auto after = auth.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return fail("invalid websocket address: invalid port");
            port_text = after.substr(1);
        }
    } else {
        auto colon = auth.rfind(':');
        a.host = std::string(auth.substr(0, colon));
        if (colon != std::string_view::npos) port_text = auth.substr(colon + 1);
    }
    if (a.host.empty()) return fail("invalid websocket address: empty host");
    a.port = a.tls ? 443 : 80;
    // `h:` with nothing after the colon keeps the default port.
    if (!port_text.empty()) {
        unsigned v = 0;
        for (char c : port_text) {
            // Tested after each digit, so v cannot overflow however long the text is: 65536 is
            // refused at its last digit.
            if (c < '0' || c > '9' || (v = v * 10 + static_cast<unsigned>(c - '0')) > 65535)
                return fail("invalid websocket address: invalid port");
        }
        a.port = static_cast<std::uint16_t>(v);
    }
    return a;
}

// Gives 16 random bytes as 24 Base64 characters, from std::random_device when OpenSSL's generator
// fails.
std::string ws_new_key() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        std::random_device rd;
        for (auto& c : b) c = static_cast<unsigned char>(rd());
    }
    return base64::encode({reinterpret_cast<const char*>(b), sizeof b});
}

std::string ws_upgrade_request(const WsAddress& address, const std::string& key, const HeaderList& extra) {
    HeaderList fields = {{"Host", address.authority},
                         {"Upgrade", "websocket"},
                         {"Connection", "Upgrade"},
                         {"Sec-WebSocket-Key", key},
                         {"Sec-WebSocket-Version", "13"}};
    for (const auto& [name, value] : extra) {
        auto same = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return text::iequals(f.first, name); });
        // An extra field takes over the value of one of the five standard fields; others are
        // appended, so another name given twice is sent twice. Replacing Sec-WebSocket-Key this
        // way does not change `key`, which open checks the answer against.
        if (same != fields.end() && same - fields.begin() < 5) same->second = value;
        else fields.emplace_back(name, value);
    }
    std::string request = "GET " + address.target + " HTTP/1.1\r\n";
    for (const auto& [name, value] : fields) request += name + ": " + value + "\r\n";
    request += "\r\n";
    return request;
}

}  // namespace tolvany::net
