// Placeholder until the FM player lands: MIDI is not recognised and no bank loads.
#include "fm_music.h"

namespace tavrel::fm {
class Bank {};
std::shared_ptr<const Bank> load_op2_bank(const std::uint8_t*, std::size_t) { return nullptr; }
std::shared_ptr<const Bank> default_bank() { return std::make_shared<const Bank>(); }
bool looks_like_midi(const std::uint8_t*, std::size_t) { return false; }
std::unique_ptr<MusicStream> open_midi(const std::uint8_t*, std::size_t,
                                       std::shared_ptr<const Bank>, int) {
    return nullptr;
}
}  // namespace tavrel::fm
