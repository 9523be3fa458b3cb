/*
 * Sends and receives one socket message together with open descriptors, which travel as SCM_RIGHTS
 * control data beside the ordinary bytes. Both directions build the same msghdr, with one data
 * part and a control buffer sized for MAX_PASSED_FDS, so a sender must not pass more than that.
 */
#include "worker/fd_passing.hpp"
#include "support/retry.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace talvo_runner {

int send_with_fds(int socket, const void* bytes, std::size_t size, std::span<const int> fds) {
    // iovec has no const form; sendmsg only reads through the pointer.
    iovec part{const_cast<void*>(bytes), size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    if (!fds.empty()) {
        message.msg_control = control;
        // CMSG_SPACE counts the padding after the data, CMSG_LEN does not: on 64-bit Linux three
        // descriptors give 32 and 28.
        message.msg_controllen = CMSG_SPACE(sizeof(int) * fds.size());
        cmsghdr* header = CMSG_FIRSTHDR(&message);
        if (header == nullptr) return EINVAL;  // not with room for the header reserved
        header->cmsg_level = SOL_SOCKET;
        header->cmsg_type = SCM_RIGHTS;
        header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
        std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
    }
    // MSG_NOSIGNAL turns a closed peer into an EPIPE return instead of a SIGPIPE that could end
    // the process.
    const auto sent =
        retry_interrupted("sendmsg", [&] { return ::sendmsg(socket, &message, MSG_NOSIGNAL); });
    return sent ? 0 : sent.error().error;
}

Received receive_with_fds(int socket, void* bytes, std::size_t size, std::span<int> fds,
                          int flags) {
    iovec part{bytes, size};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * MAX_PASSED_FDS)] = {};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    Received received;
    // The kernel sets close-on-exec as it installs the descriptors, leaving no moment in which
    // another thread's fork and exec could inherit them.
    const auto got = retry_interrupted(
        "recvmsg", [&] { return ::recvmsg(socket, &message, flags | MSG_CMSG_CLOEXEC); });
    received.size = got.value_or(-1);
    if (!got) return received;
    for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
         header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
        // Undoes CMSG_LEN: on 64-bit Linux a length of 28 less the header's 16 leaves 12 bytes,
        // three descriptors.
        const std::size_t here = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < here; ++i) {
            int fd = -1;
            std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
            // Received descriptors are already open in this process, so one without room in `fds`
            // would leak unless closed.
            if (received.fds < fds.size()) {
                fds[received.fds++] = fd;
            } else {
                ::close(fd);
            }
        }
    }
    return received;
}

}  // namespace talvo_runner
