// open_window: the live preview window "previewWeb" on the room's own page, and its start-up
// script, which only logs the "handlepay" events that reach it.
#include <cstdio>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "command/live/live_commands.hpp"
#include "core/args.hpp"
#include "core/host_port.hpp"
#include "core/reply.hpp"

namespace tolvany {
namespace {

// Runs in every document of the preview window. The host offers the event interface
// (window.__tolvany_events) only to the configured Douyin host's pages, and no call bridge at all.
constexpr const char* kStartupScript = R"js(document.addEventListener('DOMContentLoaded', function () {
  var events = window.__tolvany_events;
  if (events) {
    console.log('window.__tolvany_events is available', events);
    events.listen('handlepay', function (event) { console.log('Received example-event:', event.payload); });
  } else {
    console.error('the window host event interface is not available on this page');
  }
});
)js";

}  // namespace

Reply cmd_open_window(const Call& call) {
    Args a(call.args, "open_window");
    std::string app_url = a.text("appUrl");
    std::string app_name = a.text("appName");
    std::string platform = a.text("platform");
    std::string user_agent = a.text("userAgent");
    bool resize = a.flag("resize");
    double width = a.number("width");
    double height = a.number("height");
    a.text("jsContent");  // not used
    std::printf("Opening docs in external window: %s, %s\n", app_url.c_str(), platform.c_str());
    std::fflush(stdout);
    if (resize) return Reply::null();
    auto u = boost::urls::parse_absolute_uri(app_url);
    if (!u) return Reply::error(fmt::format("invalid url: {}", u.error().message()));
    ExternalWindow w;
    w.label = "previewWeb";
    w.url = std::string(u->buffer());
    w.title = app_name;
    w.user_agent = user_agent;
    w.startup_script = kStartupScript;
    w.width = width;
    w.height = height;
    if (auto err = host().open_external_window(w)) return Reply::error(*err);
    return Reply::null();
}

}  // namespace tolvany
