#pragma once
// The narrow door from commands to the window host. The GTK host implements it; the headless
// test tool installs its own. Every method may be called from any thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
};

HostPort& host();
void set_host(HostPort* port);

}  // namespace tolvany
