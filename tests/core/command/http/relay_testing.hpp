#pragma once
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai_peer.hpp"
#include "core/call.hpp"
#include "testkit.hpp"

namespace tolvany::test {

// One relayed request; `req` is the HttpRequest object.
inline Reply relay(const nlohmann::json& req) { return call("http_request", nlohmann::json{{"req", req}}.dump()); }

// The reply value of a call that must succeed.
inline nlohmann::ordered_json relay_ok(const nlohmann::json& req) {
    auto r = relay(req);
    EXPECT_TRUE(r.ok) << r.payload;
    if (!r.ok) return nullptr;
    return nlohmann::ordered_json::parse(r.payload);
}

}  // namespace tolvany::test
