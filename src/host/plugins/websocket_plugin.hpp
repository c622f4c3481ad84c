#pragma once
// The websocket extension, as the page calls it:
//   "plugin:websocket|connect" {url, onMessage: channel id, options: {writeBufferSize, headers:
//       [[name, value], ...]}} -> the connection id, once the handshake is done; what the server
//       sends reaches the page's channel in arrival order (bytes for binary messages, the JSON
//       {type, data} for the others; an abnormal end is {"type":"Close","data":{"code":1006,...}}).
//   "plugin:websocket|send" {id, message: {type, data}} -> null once written. "Text" (data: text),
//       "Binary" (data: a byte list, or the call's octets `data`), "Ping", "Pong" (byte lists),
//       "Close" (data: {code, reason}, or null for 1000).
// A connection is closed when the page that opened it goes away.
#include "core/call.hpp"

namespace tolvany::plugins {

Reply websocket_connect(const Call& call);
Reply websocket_send(const Call& call);

}  // namespace tolvany::plugins
