#include "handle_table.h"

#include <mutex>
#include <unordered_set>

namespace tavrel::handles {

namespace {

// Every table of every mixer takes its handles here, so that no two live objects
// share one. Callers' threads only; the lock is held for a lookup or two.
struct Registry {
    std::mutex lock;
    std::unordered_set<Handle> live;
    Handle next = 1;
};

// Never destroyed: tables in other static objects give their handles back at exit.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

}  // namespace

Handle acquire() {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    if (r.live.size() >= k_last) return 0;
    // Skips at most as many values as there are live handles.
    for (;;) {
        const Handle h = r.next;
        r.next = h == k_last ? 1 : h + 1;
        if (r.live.insert(h).second) return h;
    }
}

void release(Handle h) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.live.erase(h);
}

Handle counter() {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    return r.next;
}

void set_counter(Handle next) {
    Registry& r = registry();
    std::lock_guard lock(r.lock);
    r.next = next >= 1 && next <= k_last ? next : 1;
}

}  // namespace tavrel::handles
