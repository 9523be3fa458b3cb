// The floor under a run of 200 trivial checks with one thread per check:
// creating and joining 200 threads that do nothing, two at a time, each
// with a 2 MiB stack. bench/run.sh compares the processor time (user +
// system) of `check_fixture fixture::many` with this program's.
//
//   thread_floor [THREADS [AT_ONCE]]   (default 200 2)
#include <pthread.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

void* nothing(void*) {
    return nullptr;
}

// A positive count from the command line, or the default when absent.
std::size_t count_argument(int argc, char** argv, int index, std::size_t fallback) {
    if (argc <= index) return fallback;
    char* end = nullptr;
    const unsigned long value = std::strtoul(argv[index], &end, 10);
    if (*argv[index] == '\0' || *end != '\0' || value == 0 || value > 100000) {
        std::fprintf(stderr, "thread_floor: not a count from 1 to 100000: %s\n", argv[index]);
        std::exit(2);
    }
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t threads = count_argument(argc, argv, 1, 200);
    const std::size_t at_once = count_argument(argc, argv, 2, 2);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, std::size_t{2} << 20);

    std::vector<pthread_t> running(at_once);
    for (std::size_t started = 0; started < threads;) {
        std::size_t batch = 0;
        for (; batch < at_once && started < threads; ++batch, ++started) {
            if (const int error = pthread_create(&running[batch], &attributes, nothing, nullptr)) {
                std::fprintf(stderr, "thread_floor: pthread_create: %s\n", std::strerror(error));
                return 1;
            }
        }
        for (std::size_t i = 0; i < batch; ++i) pthread_join(running[i], nullptr);
    }
    pthread_attr_destroy(&attributes);
    return 0;
}
