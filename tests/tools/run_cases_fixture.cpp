// A test program for the case runner's own test: suites of different sizes,
// with cases that fail or end the process when RUN_CASES_FIXTURE asks them to
// ("fail", "exit"), and cases that never run (disabled).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

bool asked(const char* what) {
  const char* value = std::getenv("RUN_CASES_FIXTURE");
  return value != nullptr && std::string(value).find(what) != std::string::npos;
}

TEST(Small, Passes) {}

TEST(Large, First) {}
TEST(Large, Fails) { EXPECT_FALSE(asked("fail")) << "asked to fail"; }
TEST(Large, EndsTheProcess) {
  if (asked("exit")) std::_Exit(3);
}
TEST(Large, AfterTheEnd) {}
TEST(Large, DISABLED_NeverRuns) { FAIL() << "a disabled case ran"; }

TEST(Medium, One) {}
TEST(Medium, Skipped) { GTEST_SKIP() << "skipped on purpose"; }

class Numbered : public ::testing::TestWithParam<int> {};
TEST_P(Numbered, Value) { EXPECT_GT(GetParam(), 0); }
INSTANTIATE_TEST_SUITE_P(Values, Numbered, ::testing::Values(1, 2, 3));

}  // namespace
