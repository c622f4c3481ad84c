#pragma once
// Runs one entry of the host's tables (page services, plugins) for a call on the blocking pool,
// delivering exactly one reply: the entry's, or an error for what it threw.
#include <exception>
#include <string>

#include "core/call.hpp"
#include "core/runtime.hpp"

namespace tolvany {

// `failure` is the reply's text when the entry throws something that is no std::exception.
inline void run_table_entry(Reply (*fn)(const Call&), Call call, std::string failure) {
    rt::spawn_blocking([fn, call = std::move(call), failure = std::move(failure)]() mutable {
        try {
            call.reply(fn(call));
        } catch (const std::exception& ex) {
            call.reply(Reply::error(ex.what()));
        } catch (...) {
            call.reply(Reply::error(failure));
        }
    });
}

}  // namespace tolvany
