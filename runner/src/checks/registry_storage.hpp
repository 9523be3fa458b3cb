// The process registry keeps its descriptors and its sorted order in
// mappings of its own, apart from the heap: no copy on growth, nothing of it
// left in the heap, and a fork server's workers go without them.
#pragma once

namespace talvo_runner {

// Called in the fork server: the workers it forks get no copy of the
// registry's mappings, so a fork costs the same however many checks are
// registered. A worker is handed its one descriptor; asking for the
// registry there is reported as the program's mistake.
void leave_registry_out_of_forks();

}  // namespace talvo_runner
