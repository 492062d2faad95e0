// The reason for the last failure on this thread, as the C interface hands it out.
#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Records `message` as this thread's last error (cut to fit a fixed buffer, see
// last_error_text). Always returns false so that a failing function can report and
// return in one statement.
bool set_error(std::string_view message);

// This thread's last error, "" when none was recorded.
std::string last_error();

// The same in a buffer of the thread's own that lives as long as the thread: the
// pointer stays valid and NUL-terminated; a later error overwrites the text.
const char* last_error_text();

// Caller's text (a path, an option) quoted for a message: in single quotes, cut to
// a few hundred bytes (at a character boundary) with "..." when longer. Defined in
// text.cpp, which both sides of the formats module link.
std::string quoted(std::string_view text);

// Records `line` for the callers: something that went wrong outside any call (the
// audio device was lost, or reopened). Any thread but the audio thread. The lines
// wait until a caller takes them; only the latest few are kept.
void post_notice(std::string line);

// Appends the lines posted since the last take (by any thread) to this thread's last
// error, one per line.
void take_notices();

}  // namespace tavrel
