// util/error.h inside the formats module: the host keeps the text (one per thread,
// read by SDL_GetErrorVB6), the module only forwards to it.
#include "error_bridge.h"

#include <atomic>

#include "util/error.h"

namespace tavrel {

namespace {

// Set once by the entry point, before the module's first call; the host is never
// unloaded while the module is used.
std::atomic<void (*)(const char*, std::size_t)> g_set_error{nullptr};
std::atomic<const char* (*)()> g_last_error_text{nullptr};

}  // namespace

void bridge_errors(const FormatsHost& host) {
    g_set_error.store(host.set_error, std::memory_order_release);
    g_last_error_text.store(host.last_error_text, std::memory_order_release);
}

bool set_error(std::string_view message) {
    if (auto set = g_set_error.load(std::memory_order_acquire)) set(message.data(), message.size());
    return false;
}

const char* last_error_text() {
    auto get = g_last_error_text.load(std::memory_order_acquire);
    return get ? get() : "";
}

std::string last_error() { return last_error_text(); }

}  // namespace tavrel
