#pragma once
// One HTTP GET through the program's HTTP client, whose body goes to a sink as it arrives. Only http
// and https are spoken, for the address and for every redirect; a connect limit and a stall limit
// (no byte for that long) come from the settings, so a server that never answers cannot hold a call
// for ever.
#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "net/http_client.hpp"

namespace tolvany::m3u8 {

struct FetchLimits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds stall{60000};
    static FetchLimits from_settings();  // m3u8.connect_timeout_ms, m3u8.stall_timeout_ms
};

// Receives body bytes; false stops the transfer, which then fails with the sink's error text as it stands.
using BodySink = std::function<bool(std::string_view bytes, std::string& error)>;

// GET `url` on `client`, following redirects. One client for the playlist and all its segments
// keeps the connections of one download open between requests. Errors: "下载失败: {}" when no response head arrived,
// "HTTP错误: {code reason} - {code}" for a status outside 2xx (the body is not read),
// "读取响应失败: {}" when the body breaks off. Answers the number of body bytes.
Result<std::size_t> fetch(net::HttpClient& client, const std::string& url, const FetchLimits& limits,
                          const BodySink& sink);

// "404 Not Found": the status code with its standard reason phrase.
std::string status_text(long code);

}  // namespace tolvany::m3u8
