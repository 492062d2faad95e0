// The emulators come from libadplug; the DOSBox core's header defines macros and
// a static variable of its own, so it is kept to this file.
#include "opl_chip.h"

#include <adplug/nemuopl.h>
#include <adplug/wemuopl.h>

namespace tavrel::fm {

std::unique_ptr<Copl> make_chip(Emulator emulator, int rate) {
    if (emulator == Emulator::dosbox) return std::make_unique<CWemuopl>(rate, true, true);
    return std::make_unique<CNemuopl>(rate);
}

}  // namespace tavrel::fm
