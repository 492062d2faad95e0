#include "error.h"

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace tavrel {

namespace {
thread_local std::string t_error;

// Notices not yet taken. Posters and takers are never the audio thread, so a lock
// is fine here.
constexpr std::size_t k_max_notices = 8;
std::mutex g_notice_lock;
std::deque<std::string> g_notices;  // guarded by g_notice_lock
std::atomic<bool> g_have_notices{false};
}  // namespace

bool set_error(std::string message) {
    t_error = std::move(message);
    return false;
}

const std::string& last_error() { return t_error; }

void post_notice(std::string line) {
    std::lock_guard lock(g_notice_lock);
    if (g_notices.size() == k_max_notices) g_notices.pop_front();
    g_notices.push_back(std::move(line));
    g_have_notices.store(true, std::memory_order_release);
}

void take_notices() {
    if (!g_have_notices.load(std::memory_order_acquire)) return;
    std::string text = t_error;
    {
        std::lock_guard lock(g_notice_lock);
        for (const std::string& line : g_notices) {
            if (!text.empty()) text += '\n';
            text += line;
        }
        g_notices.clear();
        g_have_notices.store(false, std::memory_order_relaxed);
    }
    set_error(std::move(text));
}

}  // namespace tavrel
