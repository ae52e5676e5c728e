// The restore scope of hooks: the game state is put back once, on return
// and when an exception leaves the hook. (The 32-bit handler frame for the
// game's own exceptions cannot run in this 64-bit build.)

#include <gtest/gtest.h>

#include <stdexcept>

#include "runtime/fixes/restore_scope.h"

namespace vorla::fixes {
namespace {

struct GameState {
  int value = 1;
  int restores = 0;
};

void hook(GameState& state, bool throws) {
  auto restore = [&state] {
    state.value = 1;
    ++state.restores;
  };
  const RestoreScope scope(restore);
  state.value = 2;
  if (throws) throw std::runtime_error("game exception");
}

TEST(RestoreScope, RestoresOnceOnReturnAndOnException) {
  GameState state;
  hook(state, false);
  EXPECT_EQ(state.value, 1);
  EXPECT_EQ(state.restores, 1);
  EXPECT_THROW(hook(state, true), std::runtime_error);
  EXPECT_EQ(state.value, 1);
  EXPECT_EQ(state.restores, 2);
}

TEST(RestoreScope, TakesAPlainFunctionAndContext) {
  int calls = 0;
  {
    const RestoreScope scope([](void* context) { ++*static_cast<int*>(context); }, &calls);
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace vorla::fixes
