// Byte streams for the C interface's _RW loaders: a file, the caller's memory, or a
// memory area that grows as it is written. Caller's side only (see the thread
// contract in core/mixer.h); the C interface keeps them in a HandleTable.
#pragma once

#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace tavrel {

class RwStream {
  public:
    // A file opened with an fopen mode; null with the reason set.
    static std::unique_ptr<RwStream> from_file(const std::string& path, const std::string& mode);
    // `size` bytes of the caller's at `mem`, used where they lie; null for a bad area.
    static std::unique_ptr<RwStream> from_memory(void* mem, std::int64_t size);
    // An empty area that grows as it is written.
    static std::unique_ptr<RwStream> growable();
    ~RwStream();
    RwStream(const RwStream&) = delete;
    RwStream& operator=(const RwStream&) = delete;

    // whence 0 from the start, 1 from here, 2 from the end: the new position, or -1
    // (the position unchanged) for a bad origin, a failed seek or a position past
    // `limit`. Memory streams clamp to their area, as SDL 2's do.
    std::int64_t seek(std::int64_t offset, int whence,
                      std::int64_t limit = std::numeric_limits<std::int64_t>::max());
    std::int64_t tell() const;
    // Objects of `size` bytes read or written whole: their number. A read moves past
    // every byte it gives, the part of a last object included; a write to the
    // caller's memory writes whole objects only.
    std::int64_t read(void* dst, std::int64_t size, std::int64_t count);
    std::int64_t write(const void* src, std::int64_t size, std::int64_t count);
    // Closes a file (false if its last writes failed).
    bool close();
    // Everything from the position to the end, which becomes the position; false
    // with the reason set when it cannot be read or passes `limit` bytes.
    bool read_rest(std::vector<std::uint8_t>& out, std::size_t limit);

  private:
    enum class Kind { file, memory, growable };
    explicit RwStream(Kind kind) : m_kind(kind) {}

    const Kind m_kind;
    std::FILE* m_file = nullptr;
    std::uint8_t* m_mem = nullptr;      // the caller's area (memory)
    std::vector<std::uint8_t> m_grown;  // growable
    std::int64_t m_size = 0;            // memory and growable
    std::int64_t m_pos = 0;             // memory and growable
};

}  // namespace tavrel
