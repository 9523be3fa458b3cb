/* The floor of a fresh process per check: N times fork, _exit in the child
 * and waitpid in the parent, in a small C program (N from argv[1]). */
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const long count = argc > 1 ? atol(argv[1]) : 0;
    for (long i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        if (pid < 0 || waitpid(pid, NULL, 0) != pid) return 1;
    }
    return 0;
}
