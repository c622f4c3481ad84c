/*
 * Finds a page service by a linear scan for its exact name, and runs one through run_table_entry
 * with a failure text naming it.
 */
#include <fmt/format.h>

#include "core/args.hpp"
#include "host/entry_runner.hpp"
#include "host/services/services.hpp"

namespace tolvany::services {

const ServiceEntry* find_service(std::string_view name) noexcept {
    for (const auto& e : service_entries())
        if (e.name == name) return &e;
    return nullptr;
}

void run_service(const ServiceEntry& e, Call call) {
    run_table_entry(e.fn, std::move(call), fmt::format("host:{} failed", e.name));
}

}  // namespace tolvany::services
