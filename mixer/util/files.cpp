/*
 * Opens files by path only when they are regular files, and checks this both before and after the
 * open. It also reads a whole file into memory, within a size limit. The helpers record the reason
 * and return false, so each caller can set the error and return -1 or false in one statement.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>

#include "error.h"

namespace tavrel {

namespace {

// Files above this are refused instead of read into memory.
constexpr long k_max_file_bytes = 512L * 1024 * 1024;

}  // namespace

namespace {

bool fail_open(const std::string& path, int err) {
    return set_error("Couldn't open " + quoted(path) + ": " + std::generic_category().message(err));
}

bool not_regular(const std::string& path) {
    return set_error("Not a regular file: " + quoted(path));
}

}  // namespace

int open_regular_file(const std::string& path, int flags) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode)) return not_regular(path), -1;
    } else if (errno != ENOENT || !(flags & O_CREAT)) {
        return fail_open(path, errno), -1;
    }
    // Non-blocking, so that a pipe put in its place since cannot hold us here.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return fail_open(path, errno), -1;
    // The path may now name something else, so the open descriptor itself is checked.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular(path), -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    // Clears O_NONBLOCK so later reads on the regular file block as usual.
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        // errno is saved first because close may change it.
        const int err = errno;
        ::close(fd);
        return fail_open(path, err), -1;
    }
    return fd;
}

bool read_file(const std::string& path, std::vector<std::uint8_t>& out) {
    out.clear();
    const int fd = open_regular_file(path, O_RDONLY);
    if (fd < 0) return false;
    // The work runs in a lambda so that the descriptor is closed exactly once, whatever path
    // returns.
    const bool ok = [&] {
        struct stat st {};
        if (::fstat(fd, &st) != 0) return set_error("Couldn't read " + quoted(path));
        if (st.st_size > k_max_file_bytes) return set_error("Unusable file size: " + quoted(path));
        if (st.st_size == 0) return set_error("Empty file: " + quoted(path));
        out.resize(static_cast<std::size_t>(st.st_size));
        std::size_t done = 0;
        while (done < out.size()) {
            const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
            if (got < 0 && errno == EINTR) continue;
            // A zero return before the full size (the file shrank) is treated as a read failure,
            // like an error.
            if (got <= 0) return set_error("Couldn't read " + quoted(path));
            done += static_cast<std::size_t>(got);
        }
        return true;
    }();
    ::close(fd);
    // On failure the caller never sees a partly filled buffer.
    if (!ok) out.clear();
    return ok;
}

}  // namespace tavrel
