/*
 * Gives libsndfile two kinds of byte source to read from: a file read with pread at any offset, or
 * a private copy of bytes in memory. The callbacks in the anonymous namespace get a SoundInput
 * through libsndfile's user pointer and keep its position: seek sets it, and read reads from it
 * and moves it on. open_sound runs the Vorbis header check first, then opens the handle through
 * these callbacks, then refuses formats outside the limits it plays.
 */
#include "sound_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include "decode.h"
#include "util/error.h"
#include "util/files.h"

namespace tavrel {

namespace {

class FileSource final : public ByteSource {
  public:
    FileSource(int fd, std::int64_t size) : m_fd(fd), m_size(size) {}
    ~FileSource() override { ::close(m_fd); }
    std::int64_t size() const override { return m_size; }
    // Loops because pread may return fewer bytes than asked; a zero or negative return ends the
    // loop, so the caller gets a short count rather than an error code.
    std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) override {
        std::int64_t done = 0;
        while (done < n) {
            ssize_t got = ::pread(m_fd, static_cast<char*>(dst) + done,
                                  static_cast<std::size_t>(n - done), offset + done);
            if (got <= 0) break;
            done += got;
        }
        return done;
    }

  private:
    int m_fd;
    std::int64_t m_size;
};

class MemorySource final : public ByteSource {
  public:
    // m_data is declared before m_view, so it is filled first and the view points into this
    // object's own copy, not into the caller's `data`.
    MemorySource(const std::uint8_t* data, std::size_t size)
        : m_data(data, data + size), m_view(m_data.data(), m_data.size()) {}
    std::int64_t size() const override { return m_view.size(); }
    std::int64_t read_at(void* dst, std::int64_t n, std::int64_t offset) override {
        return m_view.read_at(dst, n, offset);
    }

  private:
    std::vector<std::uint8_t> m_data;
    MemoryView m_view;
};

sf_count_t input_length(void* user) { return static_cast<SoundInput*>(user)->source->size(); }

sf_count_t input_seek(sf_count_t offset, int whence, void* user) {
    auto* f = static_cast<SoundInput*>(user);
    const sf_count_t size = f->source->size();
    // Any `whence` other than SEEK_SET or SEEK_CUR counts from the end. For example, with size
    // 100, SEEK_END and offset -10 give 90.
    const sf_count_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? f->pos : size;
    const sf_count_t to = base + offset;
    // A target before 0 or past the end is refused with -1 and leaves pos as it was.
    if (to < 0 || to > size) return -1;
    f->pos = to;
    return to;
}

sf_count_t input_read(void* ptr, sf_count_t count, void* user) {
    auto* f = static_cast<SoundInput*>(user);
    if (count <= 0) return 0;
    const sf_count_t got = f->source->read_at(ptr, count, f->pos);
    f->pos += got;
    return got;
}

// The source is opened only with SFM_READ, so writes take nothing.
sf_count_t input_write(const void*, sf_count_t, void*) { return 0; }

sf_count_t input_tell(void* user) { return static_cast<SoundInput*>(user)->pos; }

}  // namespace

std::int64_t MemoryView::read_at(void* dst, std::int64_t n, std::int64_t offset) {
    const std::int64_t len = size();
    if (offset < 0 || offset >= len || n <= 0) return 0;
    // Clamps to what remains: with len 100, offset 90 and n 20, it copies 10.
    n = std::min(n, len - offset);
    std::memcpy(dst, m_data + offset, static_cast<std::size_t>(n));
    return n;
}

SNDFILE* open_sound(SoundInput& input, const std::uint8_t* head, std::size_t head_size,
                    SF_INFO& info) {
    if (!vorbis_headers_usable(head, head_size))
        return set_error("Damaged Ogg Vorbis headers"), nullptr;
    SF_VIRTUAL_IO io{input_length, input_seek, input_read, input_write, input_tell};
    // `input` becomes the user pointer that every callback casts back to SoundInput.
    SNDFILE* snd = sf_open_virtual(&io, SFM_READ, &info, &input);
    if (!snd)
        return set_error(std::string("Unrecognised sound data: ") + sf_strerror(nullptr)), nullptr;
    if (info.channels <= 0 || info.channels > 64 || info.samplerate <= 0 ||
        info.samplerate > 1000000) {
        // The handle is already open here, so it must be closed before refusing the format.
        sf_close(snd);
        return set_error("Unsupported sound format"), nullptr;
    }
    // Makes float reads scale samples to within ±1.
    sf_command(snd, SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);
    return snd;
}

std::unique_ptr<ByteSource> open_file_source(const std::string& path) {
    const int fd = open_regular_file(path, O_RDONLY);
    // open_regular_file has already set the reason.
    if (fd < 0) return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0) {
        ::close(fd);
        return set_error("Empty or unreadable file: " + quoted(path)), nullptr;
    }
    return std::make_unique<FileSource>(fd, static_cast<std::int64_t>(st.st_size));
}

std::unique_ptr<ByteSource> make_memory_source(const std::uint8_t* data, std::size_t size) {
    return std::make_unique<MemorySource>(data, size);
}

}  // namespace tavrel
