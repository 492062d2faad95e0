// The host's side of errors: the per-thread text and the notices. The formats
// module forwards its errors here (formats/error_bridge.cpp), so a failure in it
// reaches the caller as any other.
#include "error.h"

#include <atomic>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "text.h"

namespace tavrel {

namespace {

// Room for any message the library makes; caller's text in it goes through quoted().
constexpr std::size_t k_error_bytes = 1024;

thread_local char t_error[k_error_bytes] = "";

// Notices not yet taken. Posters and takers are never the audio thread, so a lock
// is fine here.
constexpr std::size_t k_max_notices = 8;
std::mutex g_notice_lock;
std::deque<std::string> g_notices;  // guarded by g_notice_lock
std::atomic<bool> g_have_notices{false};

}  // namespace

bool set_error(std::string_view message) {
    const std::size_t n = utf8_prefix(message, k_error_bytes - 1);
    std::memmove(t_error, message.data(), n);  // may be its own text
    t_error[n] = '\0';
    return false;
}

std::string last_error() { return t_error; }

const char* last_error_text() { return t_error; }

void post_notice(std::string line) {
    std::lock_guard lock(g_notice_lock);
    if (g_notices.size() == k_max_notices) g_notices.pop_front();
    g_notices.push_back(std::move(line));
    g_have_notices.store(true, std::memory_order_release);
}

void take_notices() {
    if (!g_have_notices.load(std::memory_order_acquire)) return;
    std::string text(t_error);
    {
        std::lock_guard lock(g_notice_lock);
        for (const std::string& line : g_notices) {
            if (!text.empty()) text += '\n';
            text += line;
        }
        g_notices.clear();
        g_have_notices.store(false, std::memory_order_relaxed);
    }
    set_error(text);
}

}  // namespace tavrel
