// The reason for the last failure on this thread, as the C interface hands it out.
#pragma once

#include <string>

namespace tavrel {

// Records `message` as this thread's last error. Always returns false so that a
// failing function can report and return in one statement.
bool set_error(std::string message);

// This thread's last error, "" when none was recorded.
const std::string& last_error();

}  // namespace tavrel
