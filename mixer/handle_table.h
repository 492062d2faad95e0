// Handles of loaded objects (chunks, music): the table that owns the objects and
// maps the 32-bit values callers hold to them. Used on the caller's side only,
// under the mixer's control lock (see the thread contract in mixer.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

namespace tavrel {

// Opaque handle of a loaded object; 0 is never valid. Handles are unique in the
// process (every kind, every mixer), so a stale handle, or one from a mixer that has
// gone or of another kind, finds nothing.
using Handle = std::uint32_t;

// The next handle, 1 to 0x7fffffff (it fits the C interface's int32).
inline Handle next_handle() {
    static std::atomic<std::uint32_t> s_count{0};
    return s_count.fetch_add(1, std::memory_order_relaxed) % 0x7fffffffu + 1;
}

template <class T>
class HandleTable {
  public:
    // Takes ownership of `object` and returns its new handle.
    Handle add(std::unique_ptr<T> object) {
        const Handle h = next_handle();
        m_objects.emplace(h, std::move(object));
        return h;
    }

    // The object of `h`, or null for 0 and stale handles.
    T* find(Handle h) const {
        auto it = m_objects.find(h);
        return it == m_objects.end() ? nullptr : it->second.get();
    }

    // Removes `h` and hands its object over; null for 0 and stale handles.
    std::unique_ptr<T> take(Handle h) {
        auto it = m_objects.find(h);
        if (it == m_objects.end()) return nullptr;
        std::unique_ptr<T> object = std::move(it->second);
        m_objects.erase(it);
        return object;
    }

    template <class F>
    void for_each(F&& f) const {
        for (const auto& [h, object] : m_objects) f(h, *object);
    }

  private:
    std::unordered_map<Handle, std::unique_ptr<T>> m_objects;
};

}  // namespace tavrel
