/*
 * Names the exception being handled by demangling its type's name, and falls back to the raw name
 * when that fails.
 */
#include "support/exception_type.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace talvo_runner {

std::string current_exception_type() {
    const std::type_info* type = abi::__cxa_current_exception_type();
    if (type == nullptr) return "an unknown type";
    int status = 0;
    // The demangled text is allocated with malloc, hence `free`.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? name.get() : type->name();
}

}  // namespace talvo_runner
