/*
 * Answers from the current check's scope entry: without one, the attempt number falls back to 1,
 * while asking for the temporary directory fails.
 */
#include "talvo_runner/context.hpp"

#include "run/check_scope.hpp"
#include "talvo_base/failure.hpp"

namespace talvo_runner {

std::size_t attempt() {
    const ScopeEntry* entry = check_scope::current();
    return entry != nullptr ? entry->scope().settings().attempt : 1;
}

std::filesystem::path temp_dir() {
    ScopeEntry* entry = check_scope::current();
    if (entry == nullptr) talvo_base::fail("talvo_runner::temp_dir() is called outside a check");
    return entry->scope().temp_dir();
}

}  // namespace talvo_runner
