#pragma once
// One GET on the program's HTTP client with its cookie engine and redirects: the final
// response's body and the cookies it set, in the order of the response.
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace tolvany::live {

struct FetchedPage {
    long status = 0;
    std::string body;
    std::vector<std::pair<std::string, std::string>> cookies;  // name, value of each Set-Cookie
};

// `headers` are sent in this order (names as given). Any failure to send or read is an error text.
Result<FetchedPage> fetch_page(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers);

}  // namespace tolvany::live
