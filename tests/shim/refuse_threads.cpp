// Preloaded by the end-to-end tests (LD_PRELOAD) to make the system refuse
// threads, which no process limit does reliably when the tests run as root.
//
//   TALVO_SHIM_PTHREAD_ERRNO  an errno name (EAGAIN, EPERM, EINVAL, ENOMEM) or
//                             number that pthread_create returns; unset: no refusal
//   TALVO_SHIM_PTHREAD_AFTER  how many threads to grant before refusing (default 0)
//   TALVO_SHIM_FORK_AFTER     when set, fork fails with EAGAIN once each process has
//                             made that many (the count carries over into a child)
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

using CreateFn = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);

int refusal_errno() {
    const char* text = std::getenv("TALVO_SHIM_PTHREAD_ERRNO");
    if (text == nullptr || *text == '\0') return 0;
    struct Named {
        const char* name;
        int code;
    };
    static constexpr Named NAMES[] = {
        {"EAGAIN", EAGAIN}, {"EPERM", EPERM}, {"EINVAL", EINVAL}, {"ENOMEM", ENOMEM}};
    for (const Named& named : NAMES) {
        if (std::strcmp(text, named.name) == 0) return named.code;
    }
    return std::atoi(text);
}

long granted_before_refusal() {
    const char* text = std::getenv("TALVO_SHIM_PTHREAD_AFTER");
    return text == nullptr ? 0 : std::atol(text);
}

std::atomic<long> created{0};

}  // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes,
                              void* (*start)(void*), void* argument) {
    static const int refusal = refusal_errno();
    static const long granted = granted_before_refusal();
    if (refusal != 0 && created.fetch_add(1) >= granted) return refusal;
    static const auto real = reinterpret_cast<CreateFn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (real == nullptr) return ENOSYS;
    return real(thread, attributes, start, argument);
}

namespace {

using ForkFn = pid_t (*)();

std::atomic<long> forked{0};

}  // namespace

extern "C" pid_t fork() {
    static const char* const after = std::getenv("TALVO_SHIM_FORK_AFTER");
    if (after != nullptr && forked.fetch_add(1) >= std::atol(after)) {
        errno = EAGAIN;
        return -1;
    }
    static const auto real = reinterpret_cast<ForkFn>(dlsym(RTLD_NEXT, "fork"));
    if (real == nullptr) {
        errno = ENOSYS;
        return -1;
    }
    return real();
}
