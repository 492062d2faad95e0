// Inside the formats module, tavrel::set_error and the rest of util/error.h write to
// the host's per-thread error instead of a copy of their own.
#pragma once

#include "formats_table.h"

namespace tavrel {

// Takes the host's error functions; called by the entry point before any other.
void bridge_errors(const FormatsHost& host);

}  // namespace tavrel
