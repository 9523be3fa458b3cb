// talvo_info: the target description for people and scripts.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
    // A closed pipe shows up as a failed write (EPIPE), on which the tool ends
    // quietly with status 0, rather than as a signal.
    std::signal(SIGPIPE, SIG_IGN);
    talvo_info::Output out(STDOUT_FILENO);
    return talvo_info::run(argc, argv, out, std::cerr);
}
