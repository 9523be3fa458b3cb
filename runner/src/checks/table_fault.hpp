// What the runner learns from the registry besides the checks.
#pragma once

#include <optional>
#include <string>

#include "talvo_runner/descriptor.hpp"

namespace talvo_runner {

// A table marker whose rows or types came out with one name twice: the
// message, and the marker's place.
struct TableFault {
    std::string message;
    CheckSite site;
};

// The first such marker, once the registry is fixed; nothing when every
// table's names differ.
std::optional<TableFault> table_fault();

}  // namespace talvo_runner
