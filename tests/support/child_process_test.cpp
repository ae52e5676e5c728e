// The child runner: a child whose filter matches nothing, or more than the
// named test, fails the calling test instead of passing without testing.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/support/child_process.h"

namespace vorla::testing {
namespace {

TEST(ChildProcess, DISABLED_ChildOne) { SUCCEED(); }
TEST(ChildProcess, DISABLED_ChildTwo) { SUCCEED(); }

TEST(ChildProcess, TheNamedTestRunsAlone) {
  const ChildResult result = run_test_in_child("ChildProcess.DISABLED_ChildOne");
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

TEST(ChildProcess, AFilterThatMatchesNothingOrMoreFailsTheCaller) {
  EXPECT_NONFATAL_FAILURE(run_test_in_child("ChildProcess.DISABLED_NoSuchTest"),
                          "started 0 tests");
  EXPECT_NONFATAL_FAILURE(run_test_in_child("ChildProcess.DISABLED_Child*"), "started 2 tests");
}

}  // namespace
}  // namespace vorla::testing
