#include "command/files/dialog.hpp"

#include "core/host_port.hpp"

namespace tolvany::dialog {

Result<std::string> select_directory() {
    // A host that cannot show a picker answers nullopt too; the page then gets the same rejection.
    auto chosen = host().pick_folder();
    if (!chosen) return fail(kNoDirectory);
    // The reply encoder turns bytes that are not UTF-8 into U+FFFD.
    return std::move(*chosen);
}

}  // namespace tolvany::dialog
