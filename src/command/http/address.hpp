#pragma once
// The relay's addresses: reading the page's text as a browser's address parser would, query
// encoding and origins.
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "core/result.hpp"

namespace tolvany::http {

// The parsed address, or the parser's own wording of the fault. http and https addresses get
// their host and scheme in lower case, an empty port dropped and an empty path made "/".
Result<boost::urls::url> parse_url(const std::string& given);

// application/x-www-form-urlencoded, as browsers write it.
std::string form_encode(std::string_view s);

// The origin of a parsed http(s) address: scheme, host and effective port.
std::string origin_of(const boost::urls::url& u);

}  // namespace tolvany::http
