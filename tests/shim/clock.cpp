// Preloaded by the end-to-end tests (LD_PRELOAD) so that what a run does
// after a while is tested by cause and effect, not by waiting:
//
//   TALVO_SHIM_CLOCK_STEP  whole seconds: each reading of the monotonic clock
//                          is that much later than the one before it
//   TALVO_SHIM_SLEEP_FD    a descriptor: a sleep of a tenth of a second or more
//                          lasts until one byte is read from it (or it reaches its
//                          end), however long it asked for; shorter ones (the
//                          runner's own pauses) keep their time
#include <dlfcn.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

using ClockFn = int (*)(clockid_t, timespec*);

std::int64_t step_seconds() {
    const char* text = std::getenv("TALVO_SHIM_CLOCK_STEP");
    return text == nullptr ? 0 : std::atoll(text);
}

int sleep_fd() {
    const char* text = std::getenv("TALVO_SHIM_SLEEP_FD");
    return text == nullptr || *text == '\0' ? -1 : std::atoi(text);
}

std::atomic<std::int64_t> readings{0};

// Waits for the test's byte. False when the sleep keeps its own time.
bool sleep_until_released(const timespec* request) {
    static const int fd = sleep_fd();
    if (fd < 0 || request == nullptr) return false;
    if (request->tv_sec == 0 && request->tv_nsec < 100'000'000) return false;
    char byte = 0;
    while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
    }
    return true;
}

}  // namespace

extern "C" int clock_gettime(clockid_t clock, timespec* time) {
    static const auto real = reinterpret_cast<ClockFn>(dlsym(RTLD_NEXT, "clock_gettime"));
    static const std::int64_t step = step_seconds();
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    const int status = real(clock, time);
    if (status == 0 && step != 0 && clock == CLOCK_MONOTONIC)
        time->tv_sec += static_cast<time_t>(step * readings.fetch_add(1));
    return status;
}

extern "C" int nanosleep(const timespec* request, timespec* remaining) {
    if (sleep_until_released(request)) return 0;
    using SleepFn = int (*)(const timespec*, timespec*);
    static const auto real = reinterpret_cast<SleepFn>(dlsym(RTLD_NEXT, "nanosleep"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real(request, remaining);
}

extern "C" int clock_nanosleep(clockid_t clock, int flags, const timespec* request,
                               timespec* remaining) {
    // An absolute wake-up time is not a span: it keeps its own time.
    if ((flags & TIMER_ABSTIME) == 0 && sleep_until_released(request)) return 0;
    using SleepFn = int (*)(clockid_t, int, const timespec*, timespec*);
    static const auto real = reinterpret_cast<SleepFn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    if (real == nullptr) return ENOSYS;
    return real(clock, flags, request, remaining);
}
