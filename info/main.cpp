// talvo_info: the target description for people and scripts.
#include <unistd.h>

#include <csignal>
#include <iostream>

#include "cli.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
    // A closed pipe shows up as a failed write, reported like any other.
    std::signal(SIGPIPE, SIG_IGN);
    talvo_info::Output out(STDOUT_FILENO);
    return talvo_info::run(argc, argv, out, std::cerr);
}
