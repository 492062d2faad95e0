// Whether the sound and music formats can be used. In libTavrelVB.so they live in
// the formats module (formats_table.h), opened by this call or by the first load;
// linked statically (tavrel_core) they are always there.
#pragma once

namespace tavrel {

// False, with the reason set, when the formats module cannot be loaded.
bool formats_available();

}  // namespace tavrel
