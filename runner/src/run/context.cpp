#include "talvo_runner/context.hpp"

#include "run/check_scope.hpp"

namespace talvo_runner {

std::size_t attempt() {
    const ScopeEntry* entry = check_scope::current();
    return entry != nullptr ? entry->scope().settings().attempt : 1;
}

}  // namespace talvo_runner
