#pragma once
// Fields of the game's character and aim objects (byte offsets in their
// packed layouts) that both the shoulder correction and the animation trace
// read.

#include <cstdint>

namespace vorla::fixes::character_fields {

inline constexpr uint32_t kProperties = 0x1E2;  // X_Character: its properties object
inline constexpr uint32_t kAimPitch = 20;       // X_AimSetup: the aim's pitch

}  // namespace vorla::fixes::character_fields
