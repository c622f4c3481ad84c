#pragma once
// The narrow door from commands to the window host. The GTK host implements it; the headless
// test tool installs its own. Every method may be called from any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/call.hpp"

namespace tolvany {


struct FileFilter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot: "mp3", "wav"
};

struct FileDialogOptions {
    bool save = false;                 // save dialog instead of open
    bool multiple = false;             // open: allow several files
    bool directory = false;            // open: pick folders
    std::string title;
    std::string default_path;          // folder or file to start from / suggested file name
    std::vector<FileFilter> filters;
};

// An ordered channel from the core to one page (one document of one window): each message reaches
// the page's handler for the channel id, in the order sent, on the page's main thread. Messages go
// over the page scheme, so size is no concern. May be used from any thread.
class PageChannel {
public:
    virtual ~PageChannel() = default;
    // Queues one message; false (nothing sent) once the page has gone (window closed or reloaded).
    virtual bool send_text(std::string text) = 0;
    virtual bool send_binary(std::vector<std::uint8_t> bytes) = 0;
    // Whether the page is still there.
    virtual bool open() const = 0;
};

// A window that shows an outside page (the live preview) on its own web view, without any
// bridge to the core; `startup_script` runs at the start of every document it loads.
struct ExternalWindow {
    std::string label;
    std::string url;  // absolute http(s) address
    std::string title;
    std::string user_agent;
    std::string startup_script;
    double width = 800;  // logical pixels
    double height = 600;
};

class HostPort {
public:
    virtual ~HostPort() = default;
    // Shows the system folder picker on the main thread and blocks the calling (non-main) thread
    // until it closes. nullopt when cancelled.
    virtual std::optional<std::string> pick_folder() = 0;
    // Shows a file open or save dialog on the main thread and blocks the calling (non-main) thread
    // until it closes. nullopt when cancelled; otherwise the chosen path(s).
    virtual std::optional<std::vector<std::string>> pick_files(const FileDialogOptions& options) = 0;
    // Emits an application event to every listener, or only to the window `target` when given.
    virtual void emit_event(const std::string& event, const std::string& payload_json,
                            const std::optional<std::string>& target) = 0;
    // Runs fn on the main thread.
    virtual void post_main(std::function<void()> fn) = 0;
    // The channel `id` (chosen by the page) to the document that made a call (`Call::window`).
    // Without a window host: a channel that is never open.
    virtual std::shared_ptr<PageChannel> channel(const WindowRef& page, std::uint64_t id);
    // Builds and shows the window, centred, on the main thread and waits for it. The host's error
    // text when it cannot (a window with that label is open, no display); nullopt when shown.
    virtual std::optional<std::string> open_external_window(const ExternalWindow& window);
};

HostPort& host();
void set_host(HostPort* port);

}  // namespace tolvany
