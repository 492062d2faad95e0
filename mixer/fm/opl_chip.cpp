// The emulators come from libadplug; the DOSBox core's header defines macros and
// a static variable of its own, so it is kept to this file.
#include "opl_chip.h"

#include <adplug/nemuopl.h>
#include <adplug/wemuopl.h>

namespace tavrel::fm {

namespace {

constexpr const char* k_names[k_emulator_count] = {"nuked", "dosbox"};

}  // namespace

const char* emulator_name(Emulator emulator) {
    const auto i = static_cast<int>(emulator);
    return i >= 0 && i < k_emulator_count ? k_names[i] : nullptr;
}

bool emulator_from_name(std::string_view name, Emulator& out) {
    for (int i = 0; i < k_emulator_count; ++i) {
        if (name == k_names[i]) {
            out = static_cast<Emulator>(i);
            return true;
        }
    }
    return false;
}

std::unique_ptr<Copl> make_chip(Emulator emulator, int rate) {
    if (emulator == Emulator::dosbox) return std::make_unique<CWemuopl>(rate, true, true);
    return std::make_unique<CNemuopl>(rate);
}

}  // namespace tavrel::fm
