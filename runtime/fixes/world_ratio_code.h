#pragma once
// The i686 code the world ratio fix writes: the three jump stubs that run a
// replaced instruction of the game and then a correction with the camera's
// tangents, and the trampoline through which the world-sphere hook runs the
// game's renderer. Portable, so that the code is run in an emulated CPU.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace vorla::fixes {

// Where a stub finds the camera member and its two tangents at the site.
struct RatioStubLayout {
  std::array<uint8_t, 6> replaced;  // the game's instruction the jump took the place of
  uint8_t object_register;          // kEsi, kEbp or kEdi: holds the object at the site
  uint32_t member_offset;           // the camera member inside that object
  bool tangents_on_stack;           // tangents at ESP (as at the site) + offset, else at member + offset
  uint32_t horizontal;
  uint32_t vertical;
};

// i686 register numbers as the instruction encoding counts them.
inline constexpr uint8_t kEsi = 6;
inline constexpr uint8_t kEbp = 5;
inline constexpr uint8_t kEdi = 7;

// The validation routine's store of the vertical tangent (member in ESI).
inline constexpr RatioStubLayout kValidateStub{{0xD9, 0x9E, 0x10, 0x02, 0x00, 0x00}, kEsi, 0, false, 0x20C, 0x210};
// The visibility cone's load of ECX (camera object in EBP).
inline constexpr RatioStubLayout kConeStub{{0x8B, 0x8D, 0x28, 0x05, 0x00, 0x00}, kEbp, 0x84, true, 0x14, 0x1C};
// The portal rectangle's load of EAX (camera object in EDI).
inline constexpr RatioStubLayout kRectangleStub{{0x8B, 0x87, 0x9C, 0x05, 0x00, 0x00}, kEdi, 0x84, true, 0x8, 0xC};

// The stub at `stub` for a site at `site`: the replaced instruction; every
// general register, the flags and the whole x87/SSE state saved (a 16-byte
// aligned 512-byte area, the x87 unit reinitialised for the call); a cdecl
// call of `correction` (member, horizontal tangent address, vertical tangent
// address as 32-bit words); everything restored; a jump to site + 6. None
// when a branch cannot reach.
std::optional<std::vector<uint8_t>> encode_ratio_stub(const RatioStubLayout& layout, uint32_t stub, uint32_t site,
                                                        uint32_t correction);

// The world-sphere renderer's first six bytes (push esi; mov esi, ecx;
// cmp dword [esi], 0) and a jump to entry + 6: the game's routine, callable
// while its entry jumps to the hook.
inline constexpr std::array<uint8_t, 6> kWorldSphereEntry{0x56, 0x8B, 0xF1, 0x83, 0x3E, 0x00};
std::optional<std::array<uint8_t, 11>> encode_world_sphere_trampoline(uint32_t trampoline, uint32_t entry);

}  // namespace vorla::fixes
