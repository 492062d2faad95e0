// Vetting of VGM data before libgme 0.6.3 plays it. libgme trusts the header's
// offsets and clocks and the command stream's data blocks and PCM seeks, reads the
// PCM bank without bounds, writes to a YM2612 it never set up, and spins for ever in
// a loop that never waits; the checks here refuse or mend such data first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tavrel {

// The gzip stream `data` (a VGZ) inflated into `out`, at most `max` bytes; false
// with the reason set when it is not gzip, is damaged or inflates beyond `max`.
bool gunzip(const std::uint8_t* data, std::size_t size, std::size_t max,
            std::vector<std::uint8_t>& out);

// Makes a VGM safe for libgme 0.6.3, in place: writes to a chip the header does
// not declare (a YM2612 without a clock, a second SN76489 without its flag) become
// commands libgme skips, as an absent chip ignores them (libgme would write into an
// emulator it never reset or never runs); a command cut off by the end of the data
// gets zero bytes for its missing arguments. False with the reason set for what
// cannot be mended: a clock out of range, a PCM read outside the data, a loop that
// never waits, is too dense to play in bounded time, or reads PCM further on every
// round.
bool vet_vgm(std::vector<std::uint8_t>& vgm);

}  // namespace tavrel
