#pragma once
// Counts the calls of one dispatch-table entry and forwards them to the
// driver, so tests can say which commands a renderer operation recorded.

#include <cstddef>

#include "runtime/vk/vulkan_api.h"

namespace vorla::vk::testing {

// One instance per (entry type, tag): install() swaps the table's entry and
// zeroes the count.
template <typename Fn, int Tag>
struct Counted;
template <typename R, typename... Args, int Tag>
struct Counted<R(VKAPI_PTR*)(Args...), Tag> {
  static inline R(VKAPI_PTR* original)(Args...) = nullptr;
  static inline size_t calls = 0;
  static R VKAPI_CALL forward(Args... args) {
    ++calls;
    return original(args...);
  }
  static void install(R(VKAPI_PTR*& entry)(Args...)) {
    original = entry;
    calls = 0;
    entry = &forward;
  }
};

}  // namespace vorla::vk::testing
