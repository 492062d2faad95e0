// Linked statically, the formats are part of the program.
#include "formats.h"

namespace tavrel {

bool formats_available() { return true; }

}  // namespace tavrel
