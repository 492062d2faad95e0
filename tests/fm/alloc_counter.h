// Counts heap allocations made through operator new while counting is on.
#pragma once

#include <atomic>

namespace alloc_counter {
extern std::atomic<bool> counting;
extern std::atomic<int> allocations;
}  // namespace alloc_counter
