#include "worker/child_setup.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace talvo_runner {

bool set_up_child(pid_t parent, Group group) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Checked after the death signal is set: a parent that ended before
    // would never send it.
    if (::getppid() != parent) return false;
    if (group == Group::Own) (void)::setpgid(0, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    return true;
}

}  // namespace talvo_runner
