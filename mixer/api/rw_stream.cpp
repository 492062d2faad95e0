/*
 * Implements a byte stream over one of three backings fixed at creation: a stdio FILE, the
 * caller's fixed memory area, or a vector that grows as it is written. Each operation branches on
 * m_kind. Files defer to stdio, while memory and growable streams share m_pos and m_size and
 * differ only in where their bytes live. read_rest builds on read to gather the remainder under a
 * size cap. The destructor calls close, so an earlier explicit close is harmless.
 */
#include "rw_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "util/error.h"
#include "util/files.h"

namespace tavrel {

std::unique_ptr<RwStream> RwStream::from_file(const std::string& path, const std::string& mode) {
    // Any mode outside this list is refused before the filesystem is touched.
    static const char* const k_modes[] = {"r",   "rb", "w",   "wb",  "a",  "ab",  "r+", "rb+",
                                          "r+b", "w+", "wb+", "w+b", "a+", "ab+", "a+b"};
    if (std::none_of(std::begin(k_modes), std::end(k_modes),
                     [&](const char* m) { return mode == m; }))
        return set_error("Bad file mode " + quoted(mode)), nullptr;
    // The open(2) flags of the fopen mode, so that only regular files are opened.
    const bool update = mode.find('+') != std::string::npos;
    // For example "rb+" gives O_RDWR, "ab" gives O_WRONLY | O_CREAT | O_APPEND, and "r" gives
    // O_RDONLY.
    int flags = update ? O_RDWR : mode[0] == 'r' ? O_RDONLY : O_WRONLY;
    if (mode[0] == 'w') flags |= O_CREAT | O_TRUNC;
    if (mode[0] == 'a') flags |= O_CREAT | O_APPEND;
    const int fd = open_regular_file(path, flags);
    if (fd < 0) return nullptr;
    // No FILE owns the descriptor if fdopen fails, so it is closed here by hand.
    std::FILE* f = ::fdopen(fd, mode.c_str());
    if (!f) {
        ::close(fd);
        return set_error("Couldn't open " + quoted(path)), nullptr;
    }
    std::unique_ptr<RwStream> rw(new RwStream(Kind::file));
    rw->m_file = f;
    return rw;
}

std::unique_ptr<RwStream> RwStream::from_memory(void* mem, std::int64_t size) {
    // A null area or a size of zero or less is rejected.
    if (!mem || size <= 0) return set_error("No memory area"), nullptr;
    std::unique_ptr<RwStream> rw(new RwStream(Kind::memory));
    rw->m_mem = static_cast<std::uint8_t*>(mem);
    rw->m_size = size;
    return rw;
}

std::unique_ptr<RwStream> RwStream::growable() {
    return std::unique_ptr<RwStream>(new RwStream(Kind::growable));
}

RwStream::~RwStream() { close(); }

std::int64_t RwStream::seek(std::int64_t offset, int whence, std::int64_t limit) {
    if (whence < 0 || whence > 2) return set_error("Bad seek origin"), -1;
    if (m_kind == Kind::file) {
        if (!m_file) return set_error("Couldn't seek"), -1;
        // The old position is kept so that a seek landing past limit can be undone.
        const off_t from = ::ftello(m_file);
        if (::fseeko(m_file, static_cast<off_t>(offset), whence) != 0)
            return set_error("Couldn't seek"), -1;
        const off_t to = ::ftello(m_file);
        if (to >= 0 && to <= limit) return to;
        if (from >= 0) ::fseeko(m_file, from, SEEK_SET);
        return set_error("Position out of range"), -1;
    }
    // Memory: clamped to the area, as SDL's memory streams do.
    const std::int64_t base = whence == 0 ? 0 : whence == 1 ? m_pos : m_size;
    // Adding min(offset, m_size - base) rather than offset avoids overflow. With m_size 100 and
    // m_pos 40 under whence 1, offset 80 gives 100, and offset -50 gives 0.
    const std::int64_t to = offset < 0 ? std::max<std::int64_t>(0, base + offset)
                                       : base + std::min(offset, m_size - base);
    if (to > limit) return set_error("Position out of range"), -1;
    m_pos = to;
    return m_pos;
}

std::int64_t RwStream::tell() const {
    if (m_kind == Kind::file) return m_file ? std::ftell(m_file) : -1;
    return m_pos;
}

std::int64_t RwStream::read(void* dst, std::int64_t size, std::int64_t count) {
    if (!dst || size <= 0 || count <= 0) return 0;
    if (m_kind == Kind::file) {
        return m_file
                   ? static_cast<std::int64_t>(std::fread(dst, static_cast<std::size_t>(size),
                                                          static_cast<std::size_t>(count), m_file))
                   : 0;
    }
    // Everything there is, the bytes of a last partial object too, as a file gives.
    const std::int64_t left = m_size - m_pos;
    // Comparing count with left / size avoids overflowing count * size. With left 10, size 4 and
    // count 5, all 10 bytes are copied, 2 is returned and the position moves 10.
    const std::int64_t bytes = count > left / size ? left : count * size;
    const std::uint8_t* base = m_kind == Kind::memory ? m_mem : m_grown.data();
    if (bytes > 0) std::memcpy(dst, base + m_pos, static_cast<std::size_t>(bytes));
    m_pos += bytes;
    return bytes / size;
}

std::int64_t RwStream::write(const void* src, std::int64_t size, std::int64_t count) {
    if (!src || size <= 0 || count <= 0) return 0;
    // Keeps count * size within int32 range, so the byte arithmetic below cannot overflow.
    if (count > std::numeric_limits<std::int32_t>::max() / size) return 0;
    if (m_kind == Kind::file) {
        return m_file
                   ? static_cast<std::int64_t>(std::fwrite(src, static_cast<std::size_t>(size),
                                                           static_cast<std::size_t>(count), m_file))
                   : 0;
    }
    std::int64_t n = count;
    if (m_kind == Kind::memory) {
        // Only whole objects that fit are written: with 10 bytes left and size 4, n is 2 and 8
        // bytes are copied.
        n = std::min(count, (m_size - m_pos) / size);
    } else if (m_pos + count * size > m_size) {
        m_size = m_pos + count * size;
        m_grown.resize(static_cast<std::size_t>(m_size));
    }
    std::uint8_t* base = m_kind == Kind::memory ? m_mem : m_grown.data();
    if (n > 0) std::memcpy(base + m_pos, src, static_cast<std::size_t>(n * size));
    m_pos += n * size;
    return n;
}

bool RwStream::close() {
    // Memory streams hold nothing to release, and an already closed file reports success.
    if (m_kind != Kind::file || !m_file) return true;
    const bool ok = std::fclose(m_file) == 0;
    // Cleared so that the destructor's close does not fclose it a second time.
    m_file = nullptr;
    return ok;
}

bool RwStream::read_rest(std::vector<std::uint8_t>& out, std::size_t limit) {
    out.clear();
    std::uint8_t block[1 << 16];
    for (;;) {
        const std::int64_t got = read(block, 1, sizeof block);
        if (got <= 0) break;
        // Checked before inserting, so out never passes limit. On this failure out keeps what was
        // read so far.
        if (out.size() + static_cast<std::size_t>(got) > limit)
            return set_error("The stream is too large");
        out.insert(out.end(), block, block + got);
    }
    // A short fread can mean either the end or an error, and ferror tells them apart.
    if (m_kind == Kind::file && m_file && std::ferror(m_file))
        return set_error("Couldn't read the stream");
    // A stream with no bytes left counts as a failure.
    if (out.empty()) return set_error("The stream is empty");
    return true;
}

}  // namespace tavrel
