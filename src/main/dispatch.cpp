/*
 * Takes a page call from its name to its reply: invoke_handler finds the entry among names of the
 * same length, and run_adapter runs it on the calling thread or the blocking pool, turning
 * exceptions into error replies. The buckets are built at the first look-up that needs them and
 * only read afterwards, so threads can share them.
 */
#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "core/args.hpp"
#include "core/runtime.hpp"
#include "main/commands.hpp"

namespace tolvany {
namespace {

// Names of 1 to 31 characters fit. A longer one in the table aborts the program when the buckets
// are built, while a longer one in a call is simply unknown.
constexpr std::size_t kMaxName = 32;
constexpr std::size_t kMaxPerLength = 16;

// Entries grouped by name length, built once from the table.
struct Buckets {
    std::array<std::array<const CommandEntry*, kMaxPerLength>, kMaxName> by_len{};
    std::array<std::uint8_t, kMaxName> count{};
    Buckets() {
        for (const auto& e : command_entries()) {
            std::size_t n = e.name.size();
            if (n == 0 || n >= kMaxName || count[n] >= kMaxPerLength) std::abort();  // table error
            by_len[n][count[n]++] = &e;
        }
    }
};

const Buckets& buckets() {
    static const Buckets b;
    return b;
}

inline std::uint64_t load8(const char* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

// Equality of two strings of the same length n, 8 bytes at a time (overlapping tail load).
inline bool same(const char* a, const char* b, std::size_t n) noexcept {
    if (n < 8) return std::memcmp(a, b, n) == 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8)
        if (load8(a + i) != load8(b + i)) return false;
    if (i == n) return true;
    // For n = 11 the loop has compared bytes 0 to 7 and this compares bytes 3 to 10. It stays
    // inside both strings because n is at least 8 here.
    return load8(a + n - 8) == load8(b + n - 8);
}

}  // namespace

const CommandEntry* find_command(std::string_view name) noexcept {
    const std::size_t n = name.size();
    if (n == 0 || n >= kMaxName) return nullptr;
    const auto& b = buckets();
    const std::uint8_t c = b.count[n];
    for (std::uint8_t i = 0; i < c; ++i) {
        const CommandEntry* e = b.by_len[n][i];
        if (same(name.data(), e->name.data(), n)) return e;
    }
    return nullptr;
}

Reply run_adapter(const CommandEntry& e, const Call& call) noexcept {
    try {
        return e.fn(call);
    } catch (const InvalidArgs& ex) {
        return Reply::error(ex.what());
    } catch (const std::exception& ex) {
        return Reply::error(ex.what());
    } catch (...) {
        return Reply::error(fmt::format("command {} failed", e.name));
    }
}

void invoke_handler(Call call) {
    const CommandEntry* e = find_command(call.cmd);
    if (!e) {
        call.reply(Reply::error(fmt::format("command {} not found", call.cmd)));
        return;
    }
    if (e->runs == RunsOn::main_thread) {
        call.reply(run_adapter(*e, call));
        return;
    }
    // The task may run after this function returns, so it owns the call. e points into the static
    // table and stays valid.
    rt::spawn_blocking([e, call = std::move(call)]() mutable { call.reply(run_adapter(*e, call)); });
}

}  // namespace tolvany
