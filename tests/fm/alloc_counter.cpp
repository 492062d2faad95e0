// Replacement global operator new/delete that count allocations (see the header).
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace alloc_counter {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace alloc_counter

void* operator new(std::size_t n) {
    if (alloc_counter::counting) ++alloc_counter::allocations;
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
