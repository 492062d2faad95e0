// Files opened by path for the loaders: regular files only. Caller's threads only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// Opens `path` with open(2) `flags` (O_RDONLY, O_RDWR | O_CREAT, ...), close-on-exec,
// only if it is a regular file (or a new one that `flags` create). A pipe, a device
// or a folder is refused before it is opened, since opening or reading it may block
// for ever while the caller holds the library's lock; the opened descriptor is
// checked again in case the path changed meanwhile (it is opened non-blocking for
// that, then made blocking). The descriptor, or -1 with the reason set.
int open_regular_file(const std::string& path, int flags);

// Reads a whole file; false (with the reason set) when it is missing, unreadable,
// empty or unreasonably large.
bool read_file(const std::string& path, std::vector<std::uint8_t>& out);

}  // namespace tavrel
