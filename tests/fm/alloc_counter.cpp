// Replacement global operator new/delete that count allocations (see the header).
// Every unaligned form is replaced, so that what one of them allocates any other may free:
// a sanitizer's runtime supplies the forms left out, and its own delete rejects our blocks.
#include "alloc_counter.h"

#include <cstdlib>
#include <new>

namespace alloc_counter {
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};
}  // namespace alloc_counter

namespace {
void* counted_malloc(std::size_t n) noexcept {
    if (alloc_counter::counting) ++alloc_counter::allocations;
    return std::malloc(n == 0 ? 1 : n);
}
}  // namespace

void* operator new(std::size_t n) {
    if (void* p = counted_malloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
    if (void* p = counted_malloc(n)) return p;
    throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted_malloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
