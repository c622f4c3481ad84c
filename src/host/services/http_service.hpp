#pragma once
// Page-side HTTP service "http.fetch": one request per call, on libcurl.
//
// Arguments: url (http or https only), method (default "GET"), headers {name: value},
// body: a byte list (raw octets from the page bridge, or an array of numbers) sent as it is, or
// {type: "Json"|"Text"|"Bytes", payload}; timeout (whole seconds; 0 or absent: no limit),
// responseType ("json" (default) | "text" | "binary", or 1 | 2 | 3), proxyPort (1-65535: send the
// request through the HTTP proxy at 127.0.0.1 on that port, e.g. a proxy core's local port).
// Reply: {url, status, ok, headers, rawHeaders, data}. For the binary type the reply is a byte
// list instead, so that the body travels as octets: the length of the head as 4 bytes (little
// endian), the head (that JSON object without `data`, UTF-8), then the body's bytes unchanged.
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/call.hpp"

namespace tolvany::services {

Reply http_fetch(const Call& call);

// A request's headers {name: value} as the page sends them: names are tokens, values texts (or
// numbers, flags) without line breaks. Throws DecodeError.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;
HeaderMap decode_header_map(const nlohmann::json& j);

}  // namespace tolvany::services
