// talvo_target::runner_main: the main of a check executable, which runs the
// checks its markers registered, as the command line asks.
#include "talvo_runner/runner.hpp"

int main(int argc, char** argv) {
    return talvo_runner::run(talvo_runner::registered_checks(), argc, argv);
}
