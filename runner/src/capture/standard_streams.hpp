// The C++ standard streams, narrow and wide, on the runner's buffers: they
// write through the runner's C streams while those stand in for C stdio's,
// as the standard streams write through C stdio in any program.
#pragma once

namespace talvo_runner {

// std::cout, std::cerr, std::clog and their wide forms, for the life of the
// process. A later sync_with_stdio(false) leaves them so. Records the
// streams' state as the run found it.
void route_standard_streams();

// Before a check starts while no other runs: the standard streams (the C++
// ones, narrow and wide, input included) get back the state the run found
// them in: good, the runner's buffers, the format flags, precision, width
// and fill, and the locale. Costs a few comparisons when nothing changed.
void restore_standard_streams();

using SyncWithStdio = bool (*)(bool);

// std::ios_base::sync_with_stdio, forwarded to `next` until the runner's
// buffers are in place. Unsynchronising the C++ streams from C stdio would
// put each on a buffered file of its own, past the runner's buffers: its
// text would reach the descriptor late (in the runner's process, after the
// report) or not at all. Once the buffers are in place the call only
// records the choice: the streams keep them, and with them their place in
// the capture.
bool sync_with_stdio(SyncWithStdio next, bool sync);

}  // namespace talvo_runner
