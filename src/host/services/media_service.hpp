#pragma once
// Page-side carried media ("host:media.*"): a long response pulled piece by piece through a proxy
// core's local port (net/media_streams.hpp). Only the program's own pages may call these.
//   media.open {url (http or https), proxyPort (1-65535), headers {name: value}}
//       -> {id, status, url (after redirects), headers {name: value}}, once the headers arrived
//   media.read {id, max (bytes, default and at most 1 MiB), wait (ms, default 250, at most 1000)}
//       -> the bytes that arrived (a byte list, empty when the wait ran out), or {end: true,
//       status} once they are all read; a failed transfer rejects with its reason
//   media.close {id} -> null
// A stream belongs to the page that opened it; it ends by itself when that page goes away or
// stops reading.
#include "core/call.hpp"

namespace tolvany::services {

Reply media_open(const Call& call);
Reply media_read(const Call& call);
Reply media_close(const Call& call);

}  // namespace tolvany::services
