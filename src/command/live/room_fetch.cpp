#include "command/live/room_fetch.hpp"

#include <curl/curl.h>

#include <mutex>

namespace tolvany::live {
namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    return true;
}

std::size_t on_body(char* p, std::size_t size, std::size_t n, void* ud) {
    static_cast<FetchedPage*>(ud)->body.append(p, size * n);
    return size * n;
}

// Header lines of every response of the transfer arrive here; a status line starts a new
// response, so only the final response's cookies are kept.
std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) {
    auto* page = static_cast<FetchedPage*>(ud);
    std::string_view line(p, size * n);
    if (starts_with_nocase(line, "http/")) {
        page->cookies.clear();
    } else if (starts_with_nocase(line, "set-cookie:")) {
        std::string_view v = trim(line.substr(11));
        v = v.substr(0, v.find(';'));
        auto eq = v.find('=');
        if (eq != std::string_view::npos)
            page->cookies.emplace_back(std::string(trim(v.substr(0, eq))), std::string(trim(v.substr(eq + 1))));
    }
    return size * n;
}

}  // namespace

Result<FetchedPage> fetch_page(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
    global_init();
    CURL* h = curl_easy_init();
    if (!h) return fail("cannot create an HTTP client");
    FetchedPage page;
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 20L);
    curl_easy_setopt(h, CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &page);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &page);
    if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &page.status);
    curl_easy_cleanup(h);
    curl_slist_free_all(list);
    if (rc != CURLE_OK) return fail(curl_easy_strerror(rc));
    return page;
}

}  // namespace tolvany::live
