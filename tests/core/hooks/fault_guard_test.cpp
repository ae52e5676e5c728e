// The fault guard around calls into code that may fault: a fixture function
// that faults ends the guarded call, and the caller carries on.

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/hooks/readable_memory.h"

namespace vorla {
namespace {

volatile int g_sink = 0;

// Stores through the pointer; noinline so that the fault happens inside a
// frame of its own, below the guard.
__attribute__((noinline)) void store_through(volatile int* target, int value) { *target = value; }

__attribute__((noinline)) int divide(int numerator, int denominator) {
  // Both volatile: with a known numerator the compiler may replace the
  // division by a comparison that cannot fault.
  volatile int dividend = numerator;
  volatile int divisor = denominator;
  return dividend / divisor;
}

class ReservedPage {
 public:
  ReservedPage() : page_(VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS)) {}
  ~ReservedPage() { VirtualFree(page_, 0, MEM_RELEASE); }
  volatile int* get() const { return static_cast<volatile int*>(page_); }

 private:
  void* page_;
};

TEST(FaultGuard, ACallThatReturnsRunsToItsEnd) {
  int calls = 0;
  EXPECT_TRUE(call_guarded([&] { ++calls; }));
  EXPECT_EQ(calls, 1);
}

TEST(FaultGuard, FaultsEndTheCallAndTheCallerCarriesOn) {
  ReservedPage page;
  ASSERT_NE(page.get(), nullptr);
  struct Case {
    const char* name;
    void (*fault)(volatile int* page);
    DWORD code;
  };
  const Case cases[] = {
      {"write to a reserved page", [](volatile int* at) { store_through(at, 1); },
       EXCEPTION_ACCESS_VIOLATION},
      {"read of a null pointer",
       [](volatile int*) { store_through(nullptr, 2); }, EXCEPTION_ACCESS_VIOLATION},
      {"call to a null function",
       [](volatile int*) {
         void (*volatile function)() = nullptr;
         function();
       },
       EXCEPTION_ACCESS_VIOLATION},
      {"division by zero", [](volatile int*) { g_sink = divide(1, 0); }, EXCEPTION_INT_DIVIDE_BY_ZERO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = 0;
    int after = 0;
    volatile int* const at = page.get();
    EXPECT_FALSE(call_guarded([&] {
      ++before;
      c.fault(at);
      ++after;
    }));
    EXPECT_EQ(before, 1);
    EXPECT_EQ(after, 0);
    // The guard is gone once it returns: a later guarded call runs normally.
    EXPECT_TRUE(call_guarded([&] { ++after; }));
    EXPECT_EQ(after, 1);

    // The fault's code, for the caller's log line; none after a clean call.
    uint32_t code = 0xFFFFFFFF;
    EXPECT_FALSE(call_guarded([&] { c.fault(at); }, code));
    EXPECT_EQ(code, c.code);
    EXPECT_TRUE(call_guarded([] {}, code));
    EXPECT_EQ(code, 0u);
  }
}

TEST(FaultGuard, ANestedGuardKeepsTheOuterOne) {
  int outer_after_inner = 0;
  bool inner = true;
  EXPECT_FALSE(call_guarded([&] {
    inner = call_guarded([] { store_through(nullptr, 3); });
    ++outer_after_inner;
    store_through(nullptr, 4);
  }));
  EXPECT_FALSE(inner);
  EXPECT_EQ(outer_after_inner, 1);
}

TEST(FaultGuard, GuardsOnManyThreadsAtOnceEachRecoverTheirOwn) {
  std::atomic<int> recovered{0};
  std::atomic<int> completed{0};
  std::thread threads[4];
  for (int t = 0; t < 4; ++t) {
    threads[t] = std::thread([&, t] {
      for (int i = 0; i < 200; ++i) {
        if ((i + t) % 2 == 0) {
          if (!call_guarded([] { store_through(nullptr, 5); })) recovered.fetch_add(1);
        } else if (call_guarded([] {})) {
          completed.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(recovered.load(), 400);
  EXPECT_EQ(completed.load(), 400);
}

TEST(ReadMemory, ReadsFailInsteadOfFaulting) {
  ReservedPage reserved;
  char* committed = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_RESERVE, PAGE_NOACCESS));
  ASSERT_NE(committed, nullptr);
  ASSERT_NE(VirtualAlloc(committed, 4096, MEM_COMMIT, PAGE_READWRITE), nullptr);
  for (int i = 0; i < 4096; ++i) committed[i] = static_cast<char>(i);

  char out[64] = {};
  EXPECT_FALSE(read_memory(const_cast<const int*>(reserved.get()), out, 4));
  EXPECT_FALSE(read_memory(nullptr, out, 4));
  EXPECT_TRUE(read_memory(nullptr, out, 0));
  EXPECT_TRUE(read_memory(committed + 100, out, 8));
  EXPECT_EQ(out[0], static_cast<char>(100));
  // Across the end of the readable page: the whole read fails, the prefix
  // reader stops at the page end.
  EXPECT_FALSE(read_memory(committed + 4090, out, 12));
  EXPECT_EQ(read_memory_prefix(committed + 4090, out, 12), 6u);
  EXPECT_EQ(out[5], static_cast<char>(4095 & 0xFF));
  // Freed by another thread meanwhile: the read fails.
  std::thread([&] { VirtualFree(committed, 0, MEM_RELEASE); }).join();
  EXPECT_FALSE(read_memory(committed + 100, out, 8));
  EXPECT_EQ(read_memory_prefix(committed, out, 8), 0u);
  // An address range that would wrap around the address space.
  EXPECT_FALSE(read_memory(reinterpret_cast<const void*>(UINTPTR_MAX - 3), out, 8));
}

}  // namespace
}  // namespace vorla
