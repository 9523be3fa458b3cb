/*
 * Hands the registered checks and the command line to the runner, whose result becomes the exit
 * status.
 */
#include "talvo_runner/check.hpp"
#include "talvo_runner/runner.hpp"

int main(int argc, char** argv) {
    return talvo_runner::run(talvo_runner::registered_checks(), argc, argv);
}
