// The snapshot walk over game objects laid out in a byte arena: what it
// records when, and where its limits end it with an inspection error.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/diagnostics/script_trace_snapshot.h"
#include "tests/diagnostics/script_trace_arena.h"

namespace vorla {
namespace {

using testing::ByteArena;

class Records final : public ScriptRecordSink {
 public:
  void record(const char* kind, const char* text) override { lines.emplace_back(kind, text); }
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(line.first);
    return out;
  }
  std::vector<std::pair<std::string, std::string>> lines;
};

// The name string sits where the accessor is called.
class HolderNames final : public ScriptObjectNames {
 public:
  bool name_string(uintptr_t holder, uintptr_t& text) const override {
    text = holder;
    return true;
  }
};

// The accessor faults for the object whose name string is `faulting`.
class FaultingNames final : public ScriptObjectNames {
 public:
  bool name_string(uintptr_t holder, uintptr_t& text) const override {
    text = holder;
    return holder != faulting;
  }
  uintptr_t faulting = 0;
};

class SnapshotWalkTest : public ::testing::Test {
 protected:
  uint8_t* fsm(const std::string& name, const std::string& state, uint32_t id) {
    uint8_t* base = arena_.block(48 + 28);
    arena_.put_string(base + 48, name);
    uint8_t* object = arena_.block(608);
    ByteArena::put(object, base);
    ByteArena::put<uint32_t>(object + 416, id);
    arena_.put_string(object + 428, state);
    return object;
  }
  uintptr_t composite(uint8_t* root) {
    uint8_t* object = arena_.block(sizeof(void*));
    ByteArena::put(object, root);
    return reinterpret_cast<uintptr_t>(object);
  }
  // A timer tree of `count` nodes, each the left child of the previous
  // (so the in-order walk must hold them all pending).
  void left_chain(uint8_t* machine, uint32_t count, bool armed, float elapsed) {
    uint8_t* head = arena_.block(16);
    ByteArena::put(machine + 592, head);
    uint8_t* parent = nullptr;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* definition = arena_.block(12);
      ByteArena::put<float>(definition + 8, 1.0f);
      uint8_t* timer = arena_.block(100);
      ByteArena::put(timer + GameLayout::kTimerDefinition, definition);
      ByteArena::put<float>(timer + 92, elapsed);
      ByteArena::put<uint8_t>(timer + 97, armed ? 1 : 0);
      uint8_t* node = arena_.block(48);
      ByteArena::put(node + 8, head);
      arena_.put_string(node + 12, "T" + std::to_string(i));
      ByteArena::put(node + 40, timer);
      if (parent == nullptr) {
        ByteArena::put(head + 4, node);
      } else {
        ByteArena::put(parent + 0, node);
      }
      parent = node;
    }
    if (parent != nullptr) ByteArena::put(parent + 0, head);
    ByteArena::put<int32_t>(machine + 600, static_cast<int32_t>(count));
  }

  uint32_t walk(uintptr_t root_composite, uint64_t now) {
    FsmSnapshotWalk walk(arena_, names_, records_, cache_);
    return walk.walk(root_composite, now, 500);
  }

  ByteArena arena_;
  HolderNames names_;
  Records records_;
  FsmStateCache cache_;
};

TEST_F(SnapshotWalkTest, FirstSightChangeAndIntervalDecideTheRecords) {
  uint8_t* root = fsm("Root", "Idle", 1);
  const uintptr_t tree = composite(root);
  EXPECT_EQ(walk(tree, 100), 0u);
  ASSERT_EQ(records_.lines.size(), 1u);
  EXPECT_EQ(records_.lines[0].first, "fsm_state");
  EXPECT_NE(records_.lines[0].second.find(" oid=00000001 name=Root state=Idle running_timers=0"),
            std::string::npos);
  walk(tree, 599);  // unchanged, not due
  walk(tree, 600);  // due, but without running timers
  EXPECT_EQ(records_.lines.size(), 1u);
  arena_.put_string(root + 428, "Busy");
  walk(tree, 601);
  ASSERT_EQ(records_.lines.size(), 2u);
  EXPECT_NE(records_.lines[1].second.find("state=Busy"), std::string::npos);
  // Another object at the same address is seen for the first time again.
  ByteArena::put<uint32_t>(root + 416, 2);
  walk(tree, 602);
  EXPECT_EQ(records_.kinds(), (std::vector<std::string>{"fsm_state", "fsm_state", "fsm_state"}));
}

TEST_F(SnapshotWalkTest, ChildrenAndSiblingsAreWalkedDepthFirst) {
  uint8_t* root = fsm("Root", "S", 1);
  uint8_t* a = fsm("A", "S", 2);
  uint8_t* b = fsm("B", "S", 3);
  uint8_t* a1 = fsm("A1", "S", 4);
  ByteArena::put(root + 488, a);
  ByteArena::put(a + 240, b);
  ByteArena::put(a + 488, a1);
  EXPECT_EQ(walk(composite(root), 0), 0u);
  std::vector<std::string> names;
  for (const auto& line : records_.lines) {
    const size_t at = line.second.find("name=") + 5;
    names.push_back(line.second.substr(at, line.second.find(' ', at) - at));
  }
  // Children are pushed first child first, so the last sibling comes out first.
  EXPECT_EQ(names, (std::vector<std::string>{"Root", "B", "A", "A1"}));
}

TEST_F(SnapshotWalkTest, LimitsEndTheWalkWithAnInspectionError) {
  struct Case {
    const char* label;
    uint32_t siblings;  // children of the root
    uint32_t depth;     // machines below the root, each the first child of the one above
    bool cycle;         // the deepest machine's first child is the root
    uint32_t errors;
  };
  const Case cases[] = {{"256 pending", 256, 0, false, 0},
                        {"257 pending", 257, 0, false, 1},
                        {"8192 machines", 0, 8191, false, 0},
                        {"8193 machines", 0, 8192, false, 1},
                        {"a cycle", 0, 2, true, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t* root = fsm("Root", "S", 1);
    uint8_t* previous = nullptr;
    for (uint32_t i = 0; i < c.siblings; ++i) {
      uint8_t* child = fsm("C", "S", 10 + i);
      ByteArena::put(previous == nullptr ? root + 488 : previous + 240, child);
      previous = child;
    }
    uint8_t* parent = root;
    for (uint32_t i = 0; i < c.depth; ++i) {
      uint8_t* child = fsm("D", "S", 10 + i);
      ByteArena::put(parent + 488, child);
      parent = child;
    }
    if (c.cycle) ByteArena::put(parent + 488, root);
    EXPECT_EQ(walk(composite(root), 0), c.errors);
  }
  // An unreadable child.
  uint8_t* root = fsm("Root", "S", 1);
  ByteArena::put<uintptr_t>(root + 488, 64);
  EXPECT_EQ(walk(composite(root), 0), 1u);
}

TEST_F(SnapshotWalkTest, TimerWalkLimitsAndDueTimers) {
  struct Case {
    const char* label;
    uint32_t chain;
    uint32_t errors;
    size_t due_records;
  };
  const Case cases[] = {{"32 pending", 32, 0, 32}, {"33 pending", 33, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Records records;
    FsmStateCache cache;
    uint8_t* machine = fsm("M", "S", 1);
    left_chain(machine, c.chain, true, 1.0f);
    FsmSnapshotWalk walk(arena_, names_, records, cache);
    const uintptr_t tree = composite(machine);
    walk.walk(tree, 0, 500);  // first sight
    records.lines.clear();
    EXPECT_EQ(walk.walk(tree, 1, 500), c.errors);  // not due: only due timers
    size_t due = 0;
    for (const auto& line : records.lines) due += line.first == "timer_due";
    EXPECT_EQ(due, c.due_records);
    EXPECT_EQ(due, records.lines.size());
  }
}

TEST_F(SnapshotWalkTest, AFaultInTheNameAccessorEndsTheWalkWithAnInspectionError) {
  uint8_t* root = fsm("Root", "S", 1);
  uint8_t* a = fsm("A", "S", 2);
  uint8_t* b = fsm("B", "S", 3);
  ByteArena::put(root + 488, a);
  ByteArena::put(a + 240, b);
  FaultingNames names;
  uintptr_t a_base = 0;
  ASSERT_TRUE(arena_.read_word(reinterpret_cast<uintptr_t>(a), a_base));
  names.faulting = a_base + GameLayout::kFsmNameHolder;
  FsmSnapshotWalk walk(arena_, names, records_, cache_);
  EXPECT_EQ(walk.walk(composite(root), 0, 500), 1u);
  // B comes out before A; nothing after A's fault is recorded, and A's own
  // record is not written with an invalid name.
  ASSERT_EQ(records_.lines.size(), 2u);
  EXPECT_NE(records_.lines[1].second.find("name=B "), std::string::npos);

  char name[kObjectNameCapacity];
  char state[kStateNameCapacity];
  EXPECT_FALSE(describe_state_machine(arena_, names, reinterpret_cast<uintptr_t>(a), name, state));
  EXPECT_STREQ(name, kInvalidGameString);
}

}  // namespace
}  // namespace vorla
