// One message on a Unix-domain socket with descriptors attached: how the
// runner hands a worker its check and the descriptors it works with.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <span>

namespace talvo_runner {

// The most descriptors one message carries.
inline constexpr std::size_t MAX_PASSED_FDS = 3;

// Sends `size` bytes at `bytes` with `fds` attached (at most MAX_PASSED_FDS),
// retrying EINTR. Returns 0 or the errno of the failure.
int send_with_fds(int socket, const void* bytes, std::size_t size, std::span<const int> fds);

// What one received message held.
struct Received {
    ssize_t size = -1;    // bytes received: 0 at the socket's end, -1 on an error (errno)
    std::size_t fds = 0;  // descriptors stored
};

// Receives one message of at most `size` bytes into `bytes`, retrying EINTR,
// with `flags` for recvmsg. The descriptors that came with it are close-on-exec
// and stored in `fds`; any beyond its room are closed.
Received receive_with_fds(int socket, void* bytes, std::size_t size, std::span<int> fds,
                          int flags = 0);

}  // namespace talvo_runner
