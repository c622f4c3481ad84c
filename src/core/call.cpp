/*
 * Hands the first reply to the sink and ignores repeats.
 */
#include "core/call.hpp"

namespace tolvany {

void Call::reply(Reply r) {
    if (answered_) return;
    answered_ = true;
    if (sink) sink->deliver(std::move(r));
}

}  // namespace tolvany
