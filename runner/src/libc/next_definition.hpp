// The definition an interposed C library function forwards to: the next one
// after the runner's in the lookup order (the C library's, or a sanitizer's).
#pragma once

#include <dlfcn.h>

#include <cstdlib>

namespace talvo_runner {

// Null when there is none (a function this C library lacks).
template <class Function>
Function next_definition(const char* name) {
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// For a function the process cannot do without.
template <class Function>
Function required_next_definition(const char* name) {
    const auto found = next_definition<Function>(name);
    if (found == nullptr) std::abort();
    return found;
}

}  // namespace talvo_runner
