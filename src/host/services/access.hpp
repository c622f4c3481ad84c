#pragma once
// Which pages may use the page-to-core interface, and the page scheme's file resolution.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvany::access {

enum class Grant {
    full,           // the program's own pages
    service,        // the product's web-service host: commands and page services
    events_only,    // the Douyin live host in previewWeb: listening to application events
    none,
};

// Grant for a page at `uri` in the window `label`, from the settings' hosts.
Grant grant_for(std::string_view uri, std::string_view label);
// Whether a call named `cmd` ("read_file", "host:fs.read_file", "plugin:websocket|connect", ...) is allowed.
bool allows(Grant g, std::string_view cmd);
// Whether a call is for the program's own pages alone, whatever another page's grant allows
// (carried media: streams through the proxy core's port).
bool own_pages_only(std::string_view cmd);
// The origin of a page (scheme://host[:port], as a request's Origin header names it; a page without
// an authority by its scheme only, "about:").
std::string origin_of(std::string_view uri);
// The error text a refused call gets.
std::string refusal(std::string_view uri, std::string_view cmd);
// Whether a page's request to capture media is granted: audio (the voice recorder) for the
// program's own pages only; video and the screen never.
bool grants_capture(std::string_view uri, bool audio, bool video_or_screen);

}  // namespace tolvany::access

namespace tolvany::pagefiles {

struct File {
    std::string_view path;  // "index.html", "assets/index-abc.js"
    const unsigned char* data;
    std::size_t size;
};

// Finds the file for a request path ("/", "/splashscreen", "/proxyList", "/assets/x.js"): the path
// itself, then with ".html", then followed by "/index.html", then "index.html".
const File* resolve(std::span<const File> files, std::string_view request_path);
std::string_view mime_type(std::string_view path);

}  // namespace tolvany::pagefiles
