// The window host's page services, by name.
#include "host/services/services.hpp"
// @fs-include
#include "host/services/fs_services.hpp"
// @http-service-include
#include "host/services/http_service.hpp"
#include "host/services/media_service.hpp"
#include "host/services/shell_service.hpp"

namespace tolvany::services {
namespace {

constexpr ServiceEntry kServices[] = {
    // -- files, paths, dialogs --
    // @fs-entries
    {"fs.read_text_file", fs_read_text_file},
    {"fs.read_file", fs_read_file},
    {"fs.write_text_file", fs_write_text_file},
    {"fs.write_file", fs_write_file},
    {"fs.mkdir", fs_mkdir},
    {"fs.remove", fs_remove},
    {"fs.exists", fs_exists},
    {"path.resource_dir", path_resource_dir},
    {"path.app_cache_dir", path_app_cache_dir},
    {"path.app_data_dir", path_app_data_dir},
    {"path.join", path_join},
    {"path.sep", path_sep},
    {"dialog.open", dialog_open},
    {"dialog.save", dialog_save},
    // -- HTTP --
    // @http-service-entries
    {"http.fetch", http_fetch},
    // -- carried media, pulled piece by piece --
    {"media.open", media_open},
    {"media.read", media_read},
    {"media.close", media_close},
    // -- opening links with the system --
    {"shell.open", shell_open},
    {"", nullptr},
};

}  // namespace

std::span<const ServiceEntry> service_entries() noexcept {
    return {kServices, sizeof(kServices) / sizeof(kServices[0]) - 1};
}

}  // namespace tolvany::services
