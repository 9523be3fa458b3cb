// A GoogleTest source as a consumer brings it: built against the installed
// runner's gtest/gtest.h, its test discovered as a check.
#include <gtest/gtest.h>

TEST(Consumer, AddsUp) {
    EXPECT_EQ(1 + 1, 2);
}
