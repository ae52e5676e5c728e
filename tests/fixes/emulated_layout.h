#pragma once
// The 32-bit address space the game-code emulation tests lay out: the stack
// grows down from kStack, the game's objects and its executable image lie
// below the runtime's stand-ins (hooks, trampolines and the words a
// recording hook stores at kRecord), and a call a test makes returns to
// kReturn.

#include <cstdint>

namespace vorla::fixes::emulated_layout {

inline constexpr uint32_t kStack = 0x00200000;
inline constexpr uint32_t kObjects = 0x00300000;
inline constexpr uint32_t kGameImage = 0x00400000;
inline constexpr uint32_t kReturn = 0x00500000;
inline constexpr uint32_t kRuntime = 0x6F000000;
inline constexpr uint32_t kRecord = kRuntime + 0x800;

}  // namespace vorla::fixes::emulated_layout
