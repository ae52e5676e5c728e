// The first session of a process: alone in its program, so nothing else has
// taken a session number before it.

#include <gtest/gtest.h>

#include "runtime/ir/stream/session.h"

namespace vorla::ir {
namespace {

TEST(FirstSession, TheProcesssFirstSessionIsNumberOne) {
  SessionConfig config;
  config.mode = ExecutionMode::Inline;
  Session first(config);
  EXPECT_EQ(first.identity_domain().session, 1u);
  EXPECT_EQ(first.make_command_header().session, 1u);
}

}  // namespace
}  // namespace vorla::ir
