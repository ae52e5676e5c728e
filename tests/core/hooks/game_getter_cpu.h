#pragma once
// The emulated game of the hook tests: a game image with a flag getter and
// a call site that calls it, a page where the runtime's code stands in, and
// a stack.

#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/core/hooks/x86_encoding.h"

#include "tests/support/emulated_cpu.h"

namespace vorla::testing {

inline constexpr uint32_t kGameImage = 0x00400000;
inline constexpr uint32_t kGetter = kGameImage + 0x1230;
inline constexpr uint32_t kFlag = kGameImage + 0x8F00;
inline constexpr uint32_t kCaller = kGameImage + 0x2000;
inline constexpr uint32_t kRuntime = 0x6F000000;  // where the runtime's code stands in
inline constexpr uint32_t kStack = 0x00200000;

// The bytes of encoded code; none when it could not be encoded.
std::vector<uint8_t> code_bytes(const std::optional<X86Code>& code);

class GameGetterCpu : public EmulatedCpu {
 public:
  GameGetterCpu();
  // Runs the game's call of the getter until it returns past the call; the
  // answer is AL. The stack must be as the caller left it.
  uint8_t call_getter_from_game();
};

}  // namespace vorla::testing
