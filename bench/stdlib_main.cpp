// The start-up of any program that uses the C++ standard library's streams,
// as the runner does: loading and relocating the shared library, and setting
// up the standard streams. bench/run.sh shows `talvo_checks --list` against
// it beside the aim's floor, the empty program, which the linker leaves
// without the C++ library.
#include <iostream>

int main() {
    std::cout.flush();
    return 0;
}
