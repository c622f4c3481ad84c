// The app:// page scheme: the page's files (embedded, or from $TOLVANY_PAGE_DIR for development
// and tests), and the bridge's reserved path.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "host/gtk_host.hpp"
#include "host/services/access.hpp"

namespace tolvany::pagefiles {
std::span<const File> embedded();
}

namespace tolvany::gtkhost {
namespace {

// Reads the directory once, on the first call, so files changed later are not seen until the
// program restarts. The flag is set before reading, so a failed read is not tried again.
std::span<const pagefiles::File> page_files() {
    static std::vector<std::string> storage;
    static std::vector<pagefiles::File> files;
    static bool loaded = false;
    if (!loaded) {
        loaded = true;
        if (const char* dir = std::getenv("TOLVANY_PAGE_DIR"); dir && *dir) {
            namespace fs = std::filesystem;
            // With an error code a missing or unreadable directory ends the loop and does not
            // throw. Files found before the error are still used.
            std::error_code ec;
            std::vector<std::pair<std::string, std::string>> found;
            for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                if (!fs::is_regular_file(it->path(), ec)) continue;  // follows links
                std::ifstream in(it->path(), std::ios::binary);
                std::string data((std::istreambuf_iterator<char>(in)), {});
                found.emplace_back(it->path().lexically_relative(dir).generic_string(), std::move(data));
            }
            storage.reserve(found.size() * 2);
            for (auto& [rel, data] : found) {
                storage.push_back(std::move(rel));
                storage.push_back(std::move(data));
            }
            // Storage holds path and content in turn, so two files fill slots 0 to 3 and i takes 0
            // and 2. The entries point into these strings, so storage must not change after this.
            for (std::size_t i = 0; i < storage.size(); i += 2)
                files.push_back({storage[i], reinterpret_cast<const unsigned char*>(storage[i + 1].data()),
                                 storage[i + 1].size()});
        }
    }
    // An unset variable, an empty directory or one that cannot be read all end up with the
    // embedded files.
    if (!files.empty()) return files;
    return pagefiles::embedded();
}

}  // namespace

void serve_page_request(WebKitURISchemeRequest* request, gpointer) {
    const char* raw_path = webkit_uri_scheme_request_get_path(request);
    std::string_view path = raw_path ? raw_path : "/";
    // Tested before the file lookup, so a page file under the reserved path can never hide the
    // bridge.
    if (path.substr(0, kBridgePrefix.size()) == kBridgePrefix) {
        serve_bridge_request(request, path);
        return;
    }
    const auto* f = pagefiles::resolve(page_files(), path);
    if (!f) {
        GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", raw_path ? raw_path : "");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    // The bytes are not copied and no free function is given, so they must stay in place until
    // WebKit has read the stream. The static storage in page_files() ensures that for files read
    // from disk.
    GInputStream* stream = g_memory_input_stream_new_from_data(f->data, static_cast<gssize>(f->size), nullptr);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(f->size));
    std::string mime(pagefiles::mime_type(f->path));
    webkit_uri_scheme_response_set_content_type(resp, mime.c_str());
    webkit_uri_scheme_response_set_status(resp, 200, nullptr);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
    g_object_unref(stream);
}

}  // namespace tolvany::gtkhost
