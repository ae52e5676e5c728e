// run_once: the first caller runs the work, every other caller only reads the outcome.

#include "runtime/entry/run_once.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace vorla {
namespace {

int g_calls = 0;
bool g_nested_result = true;
std::atomic<uint32_t>* g_flag = nullptr;

bool succeed() {
  ++g_calls;
  return true;
}
bool fail() {
  ++g_calls;
  return false;
}
bool throw_error() {
  ++g_calls;
  throw std::runtime_error("broken");
}
// A caller that arrives while the work runs (here: the work itself).
bool reenter() {
  ++g_calls;
  g_nested_result = run_once(*g_flag, succeed);
  return true;
}

TEST(RunOnce, RunsTheWorkOnceAndRemembersItsOutcome) {
  struct Case {
    bool (*work)();
    bool result;
    uint32_t flag_after;
  };
  const Case cases[] = {
      {succeed, true, kOnceSucceeded},
      {fail, false, kOnceFailed},
      {throw_error, false, kOnceFailed},
  };
  for (const Case& c : cases) {
    std::atomic<uint32_t> flag{kOnceIdle};
    g_calls = 0;
    EXPECT_EQ(run_once(flag, c.work), c.result);
    EXPECT_EQ(run_once(flag, c.work), c.result);
    EXPECT_EQ(run_once(flag, succeed), c.result) << "a later caller reads the outcome";
    EXPECT_EQ(g_calls, 1);
    EXPECT_EQ(flag.load(), c.flag_after);
  }
}

TEST(RunOnce, CallerMeetingRunningWorkGetsFalseWithoutWaiting) {
  std::atomic<uint32_t> flag{kOnceIdle};
  g_flag = &flag;
  g_calls = 0;
  EXPECT_TRUE(run_once(flag, reenter));
  EXPECT_FALSE(g_nested_result);
  EXPECT_EQ(g_calls, 1) << "the nested caller must not run the work";
  EXPECT_EQ(flag.load(), kOnceSucceeded);
}

}  // namespace
}  // namespace vorla
