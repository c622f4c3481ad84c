#pragma once
// TikTok stream-address lookup command (module tiktok_live).
#include "core/call.hpp"

namespace tolvany {

Reply cmd_get_tiktok_live_stream_url(const Call& call);

}  // namespace tolvany
