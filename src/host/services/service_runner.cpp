#include <fmt/format.h>

#include "core/args.hpp"
#include "core/runtime.hpp"
#include "host/services/services.hpp"

namespace tolvany::services {

const ServiceEntry* find_service(std::string_view name) noexcept {
    for (const auto& e : service_entries())
        if (e.name == name) return &e;
    return nullptr;
}

void run_service(const ServiceEntry& e, Call call) {
    rt::spawn_blocking([&e, call = std::move(call)]() mutable {
        try {
            call.reply(e.fn(call));
        } catch (const std::exception& ex) {
            call.reply(Reply::error(ex.what()));
        } catch (...) {
            call.reply(Reply::error(fmt::format("host:{} failed", e.name)));
        }
    });
}

}  // namespace tolvany::services
