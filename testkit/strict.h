#pragma once

// A test that cannot run for want of something on the machine (Xvfb, a session bus, a
// sound server, a folder that can be made unwritable, a small disk to mount) skips on a
// developer's machine. With QUORVANE_TESTS_STRICT=1, as scripts/test and so CI run, it
// fails naming what is missing instead: a missing install step never passes there.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace qv::test {

inline bool strict()
{
    const char *value = std::getenv("QUORVANE_TESTS_STRICT");
    return value && std::strcmp(value, "1") == 0;
}

namespace detail {
inline ::testing::TestPartResult::Type missingOutcome()
{
    return strict() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}
inline const char *missingPrefix()
{
    return strict() ? "missing here (QUORVANE_TESTS_STRICT=1 fails what would skip): " : "";
}
} // namespace detail

// One row of a table that cannot run here: a line on the output where the table skips
// it, and a failure of the test (which goes on with its other rows) under strict mode.
inline void skipRow(const std::string &row, const std::string &missing)
{
    if (strict()) {
        ADD_FAILURE() << row << ": " << detail::missingPrefix() << missing;
    } else {
        std::printf("[ SKIPPED  ] %s: %s\n", row.c_str(), missing.c_str());
    }
}

} // namespace qv::test

// Ends the test where what it needs is missing, as GTEST_SKIP() does; a fatal failure
// under strict mode. Stream what is missing into it:
//   QV_SKIP_MISSING() << "no X server (Xvfb) to run on";
#define QV_SKIP_MISSING()                                                                                                  \
    return GTEST_MESSAGE_AT_(__FILE__, __LINE__, "", ::qv::test::detail::missingOutcome()) << ::qv::test::detail::missingPrefix()
