// Captured output past its memory bound: what goes to the spill file comes
// back whole, in order, and the bytes at the end can still be looked at and
// cut.
#include "talvo_base/captured_output.hpp"

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "talvo_base/output.hpp"

namespace talvo_base {
namespace {

// Bytes that differ from place to place, so that a piece out of order shows.
std::string numbered(std::size_t count, std::size_t seed) {
    std::string bytes;
    for (std::size_t i = 0; bytes.size() < count; ++i)
        bytes += std::to_string(seed * 1000003 + i) + ',';
    bytes.resize(count);
    return bytes;
}

TEST(CapturedOutput, ComesBackWholeFromMemoryAndDisk) {
    // Appends of each size around the bound, in memory and past it.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, MEMORY_BOUND - 1,
                                    MEMORY_BOUND, MEMORY_BOUND + 1, 3 * MEMORY_BOUND}) {
        SCOPED_TRACE(piece);
        CaptureBuffer buffer("check");
        std::string expected;
        for (std::size_t i = 0; expected.size() < 5 * MEMORY_BOUND; ++i) {
            const std::string bytes = numbered(piece, i);
            buffer.append(bytes);
            expected += bytes;
        }
        const CapturedOutput output = buffer.take();
        EXPECT_TRUE(output.spilled());
        EXPECT_EQ(output.size(), expected.size());
        EXPECT_EQ(output.to_string(), expected);
        std::size_t largest = 0;
        (void)output.for_each_piece(
            [&](std::string_view bytes) { largest = std::max(largest, bytes.size()); });
        EXPECT_LE(largest, std::max(PIECE_BYTES, MEMORY_BOUND));
        EXPECT_TRUE(buffer.take().empty());  // taking leaves the buffer empty
    }
}

TEST(CapturedOutput, ChecksAndCutsItsEndAcrossMemoryAndDisk) {
    CaptureBuffer buffer;
    const std::string bytes = numbered(2 * MEMORY_BOUND + 10, 7);
    buffer.append(bytes.substr(0, 2 * MEMORY_BOUND));
    buffer.append(bytes.substr(2 * MEMORY_BOUND));
    CapturedOutput output = buffer.take();
    ASSERT_TRUE(output.spilled());
    for (const std::size_t length : {std::size_t{0}, std::size_t{5}, std::size_t{10},
                                     std::size_t{11}, MEMORY_BOUND, bytes.size()}) {
        SCOPED_TRACE(length);
        EXPECT_TRUE(output.ends_with(std::string_view(bytes).substr(bytes.size() - length)));
    }
    EXPECT_FALSE(output.ends_with("x" + bytes.substr(bytes.size() - 20)));
    EXPECT_FALSE(output.ends_with(bytes + "x"));

    // A copy shares the disk part; cutting one leaves the other whole.
    CapturedOutput copy = output;
    copy.remove_suffix(MEMORY_BOUND);
    EXPECT_EQ(copy.to_string(), bytes.substr(0, bytes.size() - MEMORY_BOUND));
    copy.append("note");
    EXPECT_EQ(copy.to_string(), bytes.substr(0, bytes.size() - MEMORY_BOUND) + "note");
    EXPECT_EQ(output.to_string(), bytes);
}

TEST(CapturedOutput, MovesItsMemoryPartToDiskWhole) {
    const std::string bytes = numbered(MEMORY_BOUND + MEMORY_BOUND / 2, 3);
    // All in memory, and partly on disk already, cut or not.
    for (const std::size_t first : {std::size_t{0}, MEMORY_BOUND + 1}) {
        for (const std::size_t cut : {std::size_t{0}, std::size_t{100}, MEMORY_BOUND}) {
            SCOPED_TRACE(testing::Message() << first << " " << cut);
            CaptureBuffer buffer;
            buffer.append(bytes.substr(0, first));
            buffer.append(bytes.substr(first));
            const CapturedOutput output = buffer.take();
            CapturedOutput moved = output;
            moved.remove_suffix(cut);
            moved.move_to_disk();
            EXPECT_EQ(moved.memory_size(), 0u);
            EXPECT_TRUE(moved.spilled());
            const std::string expected = bytes.substr(0, bytes.size() - cut);
            EXPECT_EQ(moved.to_string(), expected);
            EXPECT_TRUE(moved.ends_with(expected.substr(expected.size() - 10)));
            EXPECT_EQ(output.to_string(), bytes);  // the value it was copied from is whole
        }
    }
}

TEST(CapturedOutput, ThreadsOfSeveralChecksKeepEachCheckApart) {
    constexpr int CHECKS = 4;
    std::vector<CaptureBuffer> buffers(CHECKS);
    std::vector<std::thread> threads;
    for (int check = 0; check < CHECKS; ++check) {
        threads.emplace_back([&, check] {
            for (int i = 0; i < 400; ++i)
                buffers[static_cast<std::size_t>(check)].append(
                    numbered(997, static_cast<std::size_t>(check * 1000 + i)));
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int check = 0; check < CHECKS; ++check) {
        std::string expected;
        for (int i = 0; i < 400; ++i)
            expected += numbered(997, static_cast<std::size_t>(check * 1000 + i));
        EXPECT_EQ(buffers[static_cast<std::size_t>(check)].take().to_string(), expected) << check;
    }
}

}  // namespace
}  // namespace talvo_base
