// Handles of loaded objects (chunks, music, RW streams): the table that owns the
// objects and maps the 32-bit values callers hold to them. Tables are used on the
// caller's side only, under their owner's lock (the mixer's control lock, see the
// thread contract in mixer.h, or the C interface's); the process-wide registry of
// handles in use has a small lock of its own. The audio thread never sees handles.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <utility>

#include "util/error.h"

namespace tavrel {

// Opaque handle of a loaded object; 0 is never valid. Handles are unique in the
// process (every kind, every mixer), so a stale handle, or one from a mixer that has
// gone or of another kind, finds nothing, until the counter has gone round all
// 2^31 - 1 values: after that a freed handle may be given again, a live one never.
using Handle = std::uint32_t;

// The process-wide registry of handles in use.
namespace handles {
constexpr Handle k_last = 0x7fffffff;  // fits the C interface's int32
// A handle for a new object: the counter's next value (1 to k_last, then round
// again) that no live object holds. 0 when every one is taken.
Handle acquire();
// Gives back the handle of an object that is gone.
void release(Handle h);
// The next value the counter offers, and a way to move it (tests reach the wrap
// with it instead of 2^31 allocations). Values outside 1..k_last start at 1.
Handle counter();
void set_counter(Handle next);
}  // namespace handles

template <class T>
class HandleTable {
  public:
    HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;
    ~HandleTable() {
        for (const auto& entry : m_objects) handles::release(entry.first);
    }

    // Takes ownership of `object` and returns its new handle; 0 (the object freed,
    // the reason set) when no handle is free.
    Handle add(std::unique_ptr<T> object) {
        const Handle h = handles::acquire();
        if (h == 0) return set_error("No free handle left"), 0;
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
        handles::release(h);
        return object;
    }

  private:
    std::unordered_map<Handle, std::unique_ptr<T>> m_objects;
};

}  // namespace tavrel
