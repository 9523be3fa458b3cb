// Routes std::cout, std::cerr and std::clog through the calling thread's
// capture buffer while one is active.
#pragma once

namespace talvo_runner {
void route_standard_streams();
}
