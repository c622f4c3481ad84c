/*
 * Performs one HTTP request and reduces the answer to a status, a body and a list of cookie pairs.
 * A request that cannot be completed becomes an error; the status code is handed on without being
 * judged.
 */
#include "command/live/room_fetch.hpp"

#include "core/text.hpp"
#include "net/http_client.hpp"

namespace tolvany::live {

Result<FetchedPage> fetch_page(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers) {
    net::HttpRequest req;
    req.url = url;
    for (const auto& [name, value] : headers) req.header_lines.push_back(name + ": " + value);
    req.max_redirects = 20;
    req.cookie_engine = true;
    net::HttpClient client;
    net::HttpResponse res;
    if (auto st = client.perform(req, res); !st) return fail(std::move(st).take_error());
    FetchedPage page;
    page.status = res.status;
    page.body = std::move(res.body);
    // The header lines are the final response's: its cookies, in the order of the response.
    for (const auto& line : res.header_lines) {
        auto f = net::split_header_line(line);
        // An exact comparison, so it relies on split_header_line giving names in lower case.
        if (!f || f->name != "set-cookie") continue;
        std::string_view v = f->value;
        // "ttwid=a=1; Path=/" is cut at the first semicolon to "ttwid=a=1" and then split at the
        // first "=" into "ttwid" and "a=1".
        v = v.substr(0, v.find(';'));
        auto eq = v.find('=');
        if (eq == std::string_view::npos) continue;
        page.cookies.emplace_back(std::string(text::trim_ows(v.substr(0, eq))), std::string(text::trim_ows(v.substr(eq + 1))));
    }
    return page;
}

}  // namespace tolvany::live
