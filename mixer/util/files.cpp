#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "error.h"

namespace tavrel {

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
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return not_regular(path), -1;
    }
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) < 0) {
        const int err = errno;
        ::close(fd);
        return fail_open(path, err), -1;
    }
    return fd;
}

}  // namespace tavrel
