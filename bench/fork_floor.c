/* The floor of a fresh process per check: N times fork, _exit in the child
 * and waitpid in the parent, in a small C program (N from argv[1]). With a
 * second argument, the program first fills that many bytes of its heap, as
 * a larger program's state would be, in blocks of 32 bytes. */
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const long count = argc > 1 ? atol(argv[1]) : 0;
    const long bytes = argc > 2 ? atol(argv[2]) : 0;
    for (long filled = 0; filled < bytes; filled += 32) {
        char* block = malloc(32);
        if (block == NULL) return 1;
        memset(block, 1, 32);
    }
    for (long i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0 || waitpid(pid, NULL, 0) != pid) return 1;
    }
    return 0;
}
