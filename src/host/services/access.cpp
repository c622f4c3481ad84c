#include "host/services/access.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "core/settings.hpp"
#include "core/text.hpp"

namespace tolvany::access {
namespace {

std::string lower(std::string_view s) { return text::ascii_lower(s); }

// Who gets which grant, checked in order; the first rule that matches decides.
struct GrantRule {
    // Compared with a lowercased scheme, so entries must be written in lower case.
    std::string_view scheme;
    std::string_view host_setting;  // the host named by this setting; "" for any host
    std::array<std::string_view, 2> labels;  // windows the rule holds in; empty entries unused, all empty: any
    Grant grant;
};

// The service host gets Grant::service in "main" or "previewWeb"; the same page in any other
// window passes through the remaining rules and ends with none.
constexpr GrantRule kGrants[] = {
    {"app", "", {}, Grant::full},
    {"https", "access.service_host", {"main", "previewWeb"}, Grant::service},
    {"https", "access.douyin_live_host", {"previewWeb"}, Grant::events_only},
};

// Calls a grant allows: every call, or only the names listed.
struct GrantCalls {
    Grant grant;
    bool all;
    std::array<std::string_view, 2> names;
};

// allows stops at the first entry for a grant, so a second entry for the same grant would have no
// effect. A grant without an entry is refused everything.
constexpr GrantCalls kCalls[] = {
    {Grant::full, true, {}},
    {Grant::service, true, {}},
    {Grant::events_only, false, {"host:event.listen", "host:event.unlisten"}},
    {Grant::none, false, {}},
};

// With labels {"previewWeb", ""} and the window "main", the first entry clears any and the second
// is skipped, so the result is false. Only a list of empty entries leaves any true.
bool label_matches(const GrantRule& r, std::string_view label) {
    bool any = true;
    for (auto l : r.labels) {
        if (l.empty()) continue;
        any = false;
        if (l == label) return true;
    }
    return any;
}

}  // namespace

Grant grant_for(std::string_view uri, std::string_view label) {
    auto u = boost::urls::parse_uri(uri);
    if (!u) return Grant::none;
    std::string scheme = lower(u->scheme());
    std::string host = lower(u->host());
    for (const auto& r : kGrants) {
        if (scheme != r.scheme) continue;
        if (!r.host_setting.empty()) {
            std::string wanted = lower(setting_text(r.host_setting));
            // An unset host setting switches its rule off; without the empty test, a URI with an
            // empty host would equal it.
            if (wanted.empty() || host != wanted) continue;
        }
        if (!label_matches(r, label)) continue;
        return r.grant;
    }
    return Grant::none;
}

bool allows(Grant g, std::string_view cmd) {
    if (g != Grant::full && own_pages_only(cmd)) return false;
    for (const auto& c : kCalls) {
        if (c.grant != g) continue;
        if (c.all) return true;
        for (auto n : c.names)
            if (!n.empty() && n == cmd) return true;
        return false;
    }
    return false;
}

bool own_pages_only(std::string_view cmd) { return cmd.starts_with("host:media."); }

bool grants_capture(std::string_view uri, bool audio, bool video_or_screen) {
    // The empty label fits only rules that hold in any window, so rules tied to a window cannot
    // contribute here.
    return audio && !video_or_screen && grant_for(uri, "") == Grant::full;
}

std::string origin_of(std::string_view uri) {
    auto u = boost::urls::parse_uri(uri);
    if (u && u->has_authority()) return fmt::format("{}://{}", u->scheme(), u->encoded_host_and_port());
    if (auto colon = uri.find(':'); colon != std::string_view::npos) return std::string(uri.substr(0, colon + 1));
    return std::string(uri);
}

std::string refusal(std::string_view uri, std::string_view cmd) {
    return fmt::format("{} is not allowed on this page ({})", cmd, origin_of(uri));
}

}  // namespace tolvany::access

namespace tolvany::pagefiles {
namespace {

const File* find(std::span<const File> files, std::string_view p) {
    for (const auto& f : files)
        if (f.path == p) return &f;
    return nullptr;
}

}  // namespace

// "/splashscreen/?x=1" is cut at the "?" and stripped of outer slashes to "splashscreen"; then
// "splashscreen", "splashscreen.html" and "splashscreen/index.html" are tried in turn. An unknown
// path yields index.html, so the result is null only when files has no index.html either.
const File* resolve(std::span<const File> files, std::string_view request_path) {
    std::string_view p = request_path;
    if (auto q = p.find_first_of("?#"); q != std::string_view::npos) p = p.substr(0, q);
    while (!p.empty() && p.front() == '/') p.remove_prefix(1);
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    if (!p.empty()) {
        if (const auto* f = find(files, p)) return f;
        if (const auto* f = find(files, std::string(p) + ".html")) return f;
        if (const auto* f = find(files, std::string(p) + "/index.html")) return f;
    }
    return find(files, "index.html");
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html"},        {".js", "text/javascript"},   {".mjs", "text/javascript"},
        {".css", "text/css"},          {".json", "application/json"}, {".svg", "image/svg+xml"},
        {".png", "image/png"},         {".jpg", "image/jpeg"},       {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},         {".webp", "image/webp"},      {".ico", "image/x-icon"},
        {".woff", "font/woff"},        {".woff2", "font/woff2"},     {".ttf", "font/ttf"},
        {".otf", "font/otf"},          {".mp3", "audio/mpeg"},       {".wav", "audio/wav"},
        {".wasm", "application/wasm"}, {".txt", "text/plain"},       {".map", "application/json"},
    };
    // The dot is part of each suffix, so "a.mjs" does not match ".js" and the order of the table
    // does not matter.
    for (const auto& [ext, type] : kTypes)
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
    return "application/octet-stream";
}

}  // namespace tolvany::pagefiles
