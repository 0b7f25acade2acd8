#include "runtime/core/error_reporter.h"

#include <gtest/gtest.h>

#include <stdexcept>

TEST(DescribeError, GivesTheMessageOfAnyException)
{
    EXPECT_EQ(qv::describeError(std::make_exception_ptr(std::runtime_error("Boom."))), "Boom.");
    EXPECT_EQ(qv::describeError(std::make_exception_ptr(42)), "unknown error");
    EXPECT_EQ(qv::describeError(nullptr), "no error");
}
