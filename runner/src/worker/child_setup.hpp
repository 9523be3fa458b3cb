// A process the runner starts below itself to run checks (the fork server,
// a worker): how it stands towards the runner, set up in one place.
#pragma once

#include <sys/types.h>

namespace talvo_runner {

enum class Group : bool {
    Own,   // leaves its parent's process group for one of its own
    Kept,  // has its own already (made by posix_spawn, or by its parent too)
};

// In the new process, first: it ends with its parent (SIGKILL when the
// parent ends), in a group of its own when `group` says so, so that a
// terminal's interrupt is the run's to handle and a signal to the group
// reaches whatever the process starts; and it is the reaper of what it
// starts, so that what leaves its group stays below it. False when the
// parent is no longer `parent` (it ended before the death signal was set):
// the caller ends at once.
bool set_up_child(pid_t parent, Group group);

}  // namespace talvo_runner
