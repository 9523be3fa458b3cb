// Tests of gtest_fixture built without exceptions or RTTI: a fatal assertion
// returns from the function that holds it, as GoogleTest's does there.
#include <gtest/gtest.h>

namespace {

int reached = 0;

void helper_asserts() {
    ASSERT_EQ(1, 2) << "in the helper";
    reached = 1;  // not reached: the assertion returned
}

}  // namespace

TEST(NoExceptions, HelperAssertFails) {
    helper_asserts();
    EXPECT_EQ(reached, 0);
    EXPECT_TRUE(HasFatalFailure());
    if (HasFatalFailure()) return;
    std::printf("never printed\n");
}

TEST(NoExceptions, NoFatalFailureFails) {
    EXPECT_NO_FATAL_FAILURE(helper_asserts());
    int set = 0;
    ASSERT_NO_FATAL_FAILURE(set = 2);
    EXPECT_EQ(set, 2);
}

TEST(NoExceptions, DeathPasses) {
    EXPECT_DEATH(std::abort(), "");
    EXPECT_EQ(testing::internal::type_name<int>(), "int");
}
