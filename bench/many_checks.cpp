// CHECK_COUNT trivial checks, "many::00000" upwards: the same 100 chosen
// out of 100 or out of 20,000 registered show whether a worker's cost grows
// with the registry.
// Its main is talvo_target::runner_main.
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "talvo_runner/check.hpp"

namespace {

TALVO_CHECK_FN(trivial) {}

const std::vector<std::string> names = [] {
    std::vector<std::string> made;
    made.reserve(CHECK_COUNT);
    for (int i = 0; i < CHECK_COUNT; ++i) {
        std::array<char, 16> name{};
        std::snprintf(name.data(), name.size(), "many::%05d", i);
        made.emplace_back(name.data());
    }
    return made;
}();

[[maybe_unused]] const bool registered = [] {
    for (const std::string& name : names)
        talvo_runner::register_check(
            talvo_runner::describe(name, talvo_runner::adapt<trivial>, trivial_site));
    return true;
}();

}  // namespace
