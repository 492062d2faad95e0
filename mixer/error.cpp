#include "error.h"

#include <utility>

namespace tavrel {

namespace {
thread_local std::string t_error;
}

bool set_error(std::string message) {
    t_error = std::move(message);
    return false;
}

const std::string& last_error() { return t_error; }

}  // namespace tavrel
