/*
 * Checks that Output delivers buffered bytes in order and raises WriteError when the descriptor
 * refuses them. Small writes wait in the buffer, so the failure tests expect the error from flush,
 * not from write. The tests own the descriptors and use or close them themselves.
 */
#include "output.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

namespace talvo_info {
namespace {

std::string read_all(int fd) {
    std::string text;
    char chunk[4096];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
        text.append(chunk, static_cast<std::size_t>(n));
    }
    return text;
}

// Small, large and reserved writes come out whole and in order.
TEST(Output, KeepsTheOrderAcrossBufferSizes) {
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    std::string expected;
    {
        // With a size of 16, "head;" fits, while the 100-byte write and the 40-byte reservation
        // are both larger, so the test mixes the cases within one stream.
        Output out(fd, 16);
        out.write("head;");
        const std::string large(100, 'x');
        out.write(large);
        // The reserved room is filled in place and counts as written once commit is told how many
        // bytes were used.
        char* room = out.reserve(40);
        for (int i = 0; i < 40; ++i) room[i] = static_cast<char>('a' + i % 26);
        out.commit(40);
        out.write("tail");
        out.flush();
        expected = "head;" + large;
        for (int i = 0; i < 40; ++i) expected += static_cast<char>('a' + i % 26);
        expected += "tail";
    }
    // The writes left the shared file offset at the end, so reading without this rewind would
    // return nothing.
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    EXPECT_EQ(read_all(fd), expected);
    std::fclose(file);
}

TEST(Output, AFullDeviceRaisesAtFlush) {
    // This Linux device opens normally but answers writes with ENOSPC.
    const int fd = ::open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full";
    Output out(fd);
    out.write("lost");
    try {
        out.flush();
        FAIL() << "the write to /dev/full succeeded";
    } catch (const WriteError& error) {
        EXPECT_EQ(error.error(), ENOSPC);
    }
    ::close(fd);
}

TEST(Output, AClosedPipeRaises) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    // By default SIGPIPE would end the test process; ignored, it lets the write fail with EPIPE.
    // The old handler is put back below for later tests.
    const auto previous = std::signal(SIGPIPE, SIG_IGN);
    Output out(ends[1]);
    out.write("nobody reads this");
    EXPECT_THROW(out.flush(), WriteError);
    std::signal(SIGPIPE, previous);
    ::close(ends[1]);
}

}  // namespace
}  // namespace talvo_info
