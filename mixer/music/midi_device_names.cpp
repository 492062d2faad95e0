// The MIDI devices by number and name, and which are built in: what the C
// interface and the command line check before any format library is loaded.
#include <string>
#include <string_view>

#include "music/midi_devices.h"

namespace tavrel {

namespace {

// One table entry: the enum value and the name midi_device_name returns and midi_device_from_name
// accepts for it.
struct DeviceName {
    MidiDevice device;
    const char* name;
};
// Both lookups scan this table in order, so each name must appear once; a device left out of it
// makes midi_device_name return null.
constexpr DeviceName k_device_names[] = {
    {MidiDevice::fm, "fm"},
    {MidiDevice::native, "native"},
    {MidiDevice::timidity, "timidity"},
    {MidiDevice::fm_opn, "opn"},
    {MidiDevice::fluidsynth, "fluidsynth"},
};

}  // namespace

const char* midi_device_name(MidiDevice device) {
    for (const DeviceName& d : k_device_names)
        if (d.device == device) return d.name;
    return nullptr;
}

// Exact, case-sensitive match against the table's names; `out` is written only on a match and left
// as it was otherwise.
bool midi_device_from_name(std::string_view name, MidiDevice& out) {
    for (const DeviceName& d : k_device_names)
        if (name == d.name) return out = d.device, true;
    return false;
}

bool midi_device_available(MidiDevice device, std::string& why) {
    switch (device) {
        case MidiDevice::fm:
        case MidiDevice::timidity:
        case MidiDevice::fluidsynth:
            return true;
        case MidiDevice::native:
            why =
                "MIDI device 1 (the system's MIDI output) is not available: no MIDI output "
                "is built in; use 0 (FM), 2 (Timidity-style patches) or 4 (FluidSynth)";
            return false;
        case MidiDevice::fm_opn:
            why =
                "MIDI device 3 (the second FM chip) is not available: no player for it is "
                "built in; use 0 (FM), 2 (Timidity-style patches) or 4 (FluidSynth)";
            return false;
    }
    // Reached only by a value outside the enum's cases, such as a cast from an unchecked int: 7
    // gives "No MIDI device 7: ...".
    why = "No MIDI device " + std::to_string(static_cast<int>(device)) +
          ": the devices are 0 (FM), 2 (Timidity-style patches) and 4 (FluidSynth)";
    return false;
}

}  // namespace tavrel
