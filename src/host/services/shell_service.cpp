// Opening a link with the system: only mailto:, tel:, http: and https: links of the accepted form.
#include <re2/re2.h>

#include "core/args.hpp"
#include "host/services/shell_service.hpp"
#include "platform/process.hpp"

namespace tolvany::services {

bool link_may_open(const std::string& link) {
    static const RE2 kAllowed(R"(^((mailto:\w+)|(tel:\w+)|(https?://\w+)).+)");
    return RE2::PartialMatch(link, kAllowed);
}

Reply shell_open(const Call& call) {
    Args a(call.args, "host:shell.open");
    std::string link = a.text("path");
    if (!link_may_open(link)) return Reply::error("this link may not be opened: " + link);
    auto r = platform::open_with_default_handler(link);
    return r.ok() ? Reply::null() : Reply::error(r.error());
}

}  // namespace tolvany::services
