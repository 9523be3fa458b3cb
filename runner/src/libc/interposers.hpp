// The C library functions the runner defines in its place (interposers.cpp).
#pragma once

namespace talvo_runner::libc {

// Looks up the definitions the interposers forward to, at process start,
// before any thread or fork: a forked child must not have to. Calling it
// also keeps the interposers in every executable, even one that links a
// runtime defining pthread_create ahead of the runner's library (a
// sanitizer's).
void resolve_next_definitions();

}  // namespace talvo_runner::libc
