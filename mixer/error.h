// The reason for the last failure on this thread, as the C interface hands it out.
#pragma once

#include <string>

namespace tavrel {

// Records `message` as this thread's last error. Always returns false so that a
// failing function can report and return in one statement.
bool set_error(std::string message);

// This thread's last error, "" when none was recorded.
const std::string& last_error();

// Records `line` for the callers: something that went wrong outside any call (the
// audio device was lost, or reopened). Any thread but the audio thread. The lines
// wait until a caller takes them; only the latest few are kept.
void post_notice(std::string line);

// Appends the lines posted since the last take (by any thread) to this thread's last
// error, one per line.
void take_notices();

}  // namespace tavrel
