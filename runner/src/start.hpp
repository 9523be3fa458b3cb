// The runner's process start, before main (start.cpp).
#pragma once

namespace talvo_runner {

// Makes sure the process start has run (it runs before main; this only
// anchors it in the link).
void ensure_started();

}  // namespace talvo_runner
