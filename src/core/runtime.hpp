#pragma once
// Task runtime: a worker pool sized to the processors and an elastic pool for work that blocks.
#include <chrono>
#include <functional>

namespace tolvany::rt {

// Short non-blocking work (timers, page services).
void spawn(std::function<void()> fn);
// Work that may block (network, child processes, dialogs, command tasks): never waits behind other tasks.
void spawn_blocking(std::function<void()> fn);
// Runs fn on the worker pool after a delay.
void spawn_after(std::chrono::milliseconds delay, std::function<void()> fn);

}  // namespace tolvany::rt
