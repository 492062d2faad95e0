// Where libsndfile reads sound data from: a file on disk or bytes in memory, read
// at any offset, through libsndfile's virtual I/O.
#pragma once

#include <sndfile.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tavrel {

// The bytes of a sound file, read by libsndfile on the decoder thread (and on the
// caller's thread while the stream opens).
class ByteSource {
  public:
    virtual ~ByteSource() = default;
    virtual std::int64_t size() const = 0;
    // Copies up to `n` bytes from `offset` to `dst`; returns how many (0 at the end
    // or on an error).
    virtual std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) = 0;
};

// A file on disk; nullptr with the reason set when it is missing, unreadable or
// empty.
std::unique_ptr<ByteSource> open_file_source(const std::string& path);
// A copy of `size` bytes held in memory.
std::unique_ptr<ByteSource> make_memory_source(const std::uint8_t* data, std::size_t size);

// `size` bytes at `data`, not copied: they must outlive the view.
class MemoryView final : public ByteSource {
  public:
    MemoryView(const std::uint8_t* data, std::size_t size) : m_data(data), m_size(size) {}
    std::int64_t size() const override { return static_cast<std::int64_t>(m_size); }
    std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) override;

  private:
    const std::uint8_t* m_data;
    std::size_t m_size;
};

// A ByteSource as libsndfile reads it: the source and libsndfile's position in it.
struct SoundInput {
    ByteSource* source;
    sf_count_t pos = 0;
};

// Opens `input` with libsndfile for reading, samples as float within +-1. `head`
// holds the data's first bytes (as many as the caller vets, up to all): an Ogg
// Vorbis stream whose header packets are damaged there is refused before
// libsndfile sees it (libsndfile 1.2.0 leaks on them). nullptr with the reason set
// for damaged headers, data libsndfile does not take, or a format beyond what plays
// here (1 to 64 channels, up to 1 MHz). `input` must outlive the handle.
SNDFILE* open_sound(SoundInput& input, const std::uint8_t* head, std::size_t head_size,
                    SF_INFO& info);

}  // namespace tavrel
