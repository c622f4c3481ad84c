// The window host's page services, by name.
#include "host/services/services.hpp"
// @fs-include
// @http-service-include

namespace tolvany::services {
namespace {

constexpr ServiceEntry kServices[] = {
    // -- files, paths, dialogs --
    // @fs-entries
    // -- HTTP --
    // @http-service-entries
    {"", nullptr},
};

}  // namespace

std::span<const ServiceEntry> service_entries() noexcept {
    return {kServices, sizeof(kServices) / sizeof(kServices[0]) - 1};
}

}  // namespace tolvany::services
