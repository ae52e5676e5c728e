#pragma once
// Where the character step fix changes the physics module: the mover call
// stub's call of the move routine (site A), the move routine's call of the
// per-update step routine (site B) and the entry of the grounded test, found
// by byte patterns and checked before anything is bound. Also the trampoline
// that runs the grounded test's first instructions once its entry is a jump.
// Plain data work on image bytes, free of platform headers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorla::fixes {

inline constexpr char kMoverCallStubPattern[] =
    "33 C0 8A 41 16 33 D2 8A 51 0C 50 33 C0 8A 41 15 8B 49 04 52 8B 54 24 0C 50 52 E8 ?? ?? ?? ?? C2 04 00";
inline constexpr uint32_t kMoverCallOffset = 26;
inline constexpr char kShapeCastPattern[] =
    "55 8B EC 83 E4 F0 6A FF 68 ?? ?? ?? ?? 64 A1 00 00 00 00 50 64 89 25 00 00 00 00 81 EC 88 00 00 00 "
    "53 8B 5D 08 33 C0 56 8B F1 89 06 57 8D 7E 10 89 47 0C";
inline constexpr char kMoveProloguePattern[] = "55 8B EC 83 E4 F0 81 EC 84 00 00 00";
inline constexpr uint32_t kMoveRoutineLength = 64;
inline constexpr char kMoveStepCallPattern[] = "8D 4C 24 60 51 8B CE E8 ?? ?? ?? ??";
inline constexpr uint32_t kMoveStepCallPatternOffset = 50;
inline constexpr uint32_t kStepCallOffset = 57;
inline constexpr char kStepProloguePattern[] =
    "55 8B EC 83 E4 F0 83 EC 18 56 57 8B F9 E8 ?? ?? ?? ?? 84 C0";
inline constexpr uint32_t kStepRoutineLength = 32;
inline constexpr uint32_t kGroundedCallOffset = 13;
inline constexpr char kGroundedProloguePattern[] = "51 53 56 57 8B F9 E8 ?? ?? ?? ?? 8B C8 E8";
inline constexpr uint32_t kGroundedRoutineLength = 16;
// push ecx; push ebx; push esi; push edi; mov edi, ecx: moved to the trampoline.
inline constexpr std::array<uint8_t, 6> kGroundedEntry{0x51, 0x53, 0x56, 0x57, 0x8B, 0xF9};

struct StepSites {
  const uint8_t* call_site_a;  // E8 rel32 to the move routine
  const uint8_t* call_site_b;  // E8 rel32 to the step routine
  const uint8_t* move_routine;
  const uint8_t* step_routine;
  const uint8_t* grounded_test;
  const uint8_t* shape_cast;
};

// The sites in the module image [base, base + size): both patterns unique in
// the whole image, each routine inside it with the bytes it must begin with,
// and the grounded test's first six bytes exactly kGroundedEntry. None on
// any failure.
std::optional<StepSites> find_step_sites(const uint8_t* base, uint32_t size);

// The grounded test's six entry bytes at `trampoline`, then a jump to
// `resume` (the grounded test + 6). None when the jump cannot reach.
std::optional<std::array<uint8_t, 11>> encode_step_trampoline(uintptr_t trampoline, uintptr_t resume);

}  // namespace vorla::fixes
