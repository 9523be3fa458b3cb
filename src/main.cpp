// talvo_checks: the library's self-checks, handed to the check runner.
#include "registry.hpp"
#include "talvo_runner/runner.hpp"

int main(int argc, char** argv) {
    return talvo_runner::run(talvo_target::self_checks(), argc, argv);
}
