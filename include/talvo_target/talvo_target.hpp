// The whole talvo_target library: the Quelt tile topology with its exchange
// timing (topology.hpp) and the memory elements of the address space
// (memory.hpp).
//
//   #include "talvo_target/talvo_target.hpp"
//   auto topology = talvo_target::topology::Topology::quelt();
//   auto elements = talvo_target::memory::memory_elements_for_words(0x4C000, 5);
#pragma once

#include "talvo_target/memory.hpp"    // IWYU pragma: export
#include "talvo_target/topology.hpp"  // IWYU pragma: export
