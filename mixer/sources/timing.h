#pragma once

namespace tavrel {

// How a music stream's read() behaves when the thread it depends on (a streamed
// file's decoder, a chip emulator's restarter) has not caught up. realtime: the
// audio thread never waits; it plays silence until the data arrives (an underrun,
// not the end of the piece). offline: read() waits for that thread, so renders
// that run faster than real time stay exact.
enum class Timing { offline, realtime };

}  // namespace tavrel
