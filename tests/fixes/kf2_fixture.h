#pragma once
// A stand-in KF2MFC.dll for the shoulder palette seam: the palette call's
// bytes and the palette function's entry at their offsets in an image of
// the game module's size, its five exports inside the image, and an
// e2mfc.dll of a known build.

#include <cstdint>
#include <functional>
#include <vector>

#include "runtime/core/game_abi.h"
#include "tests/support/fixtures/fixture_game_process.h"
#include "tests/support/fixtures/pe_image_builder.h"

namespace vorla::fixes::kf2_fixture {

inline constexpr uint32_t kImageSize = 0x1E000;
inline constexpr uint32_t kCallSite = 0x1D4BD;
inline constexpr uint32_t kPaletteFunction = 0x1D340;
inline const std::vector<uint8_t> kCallBytes = {0x8B, 0xCE, 0xE8, 0x7E, 0xFE, 0xFF, 0xFF};
inline const std::vector<uint8_t> kPaletteEntry = {0x51, 0x53, 0x55, 0x56, 0x57, 0x33, 0xFF, 0x8B,
                                                   0xF1, 0x89, 0x7C, 0x24, 0x10, 0x33, 0xED, 0x90};
inline constexpr const char* kExports[] = {
    "?getSkeleton@KF_VertexAnimation@KF2@@QBEPAVKF_ObjectAnimation@2@XZ",
    "?getTotalMeshes@KF_ObjectAnimation@KF2@@UBEIXZ",
    "?getMesh@KF_ObjectAnimation@KF2@@UBEPAVP_VirtualObject@@I@Z",
    "?getSkinData@KF_VertexAnimation@KF2@@QBEPAVSkin@12@XZ",
    "?boneHasVerticesWeighted@Skin@KF_VertexAnimation@KF2@@QBE_NPBD@Z",
};

// Stand-ins of the module's calls that find nothing: no skeleton, and none
// of its meshes.
inline void* VORLA_GAME_THISCALL no_skeleton_stand_in(const void*) { return nullptr; }
inline uint32_t VORLA_GAME_THISCALL no_meshes_stand_in(const void*) { return 0; }
inline void* VORLA_GAME_THISCALL no_mesh_stand_in(const void*, uint32_t) { return nullptr; }

// The image's bytes; `change` edits them before they are laid out.
inline std::vector<uint8_t> kf2_image(const std::function<void(testing::PeImageBuilder&)>& change = {},
                                      uint32_t size = kImageSize) {
  testing::PeImageBuilder builder(testing::PeFormat::Native, size);
  if (size >= kImageSize) builder.put(kCallSite - 2, kCallBytes).put(kPaletteFunction, kPaletteEntry);
  if (change) change(builder);
  return builder.bytes();
}

// The exports inside the mapped image, all but `missing` (an index, or -1).
inline void add_kf2_exports(testing::FixtureGameProcess& process, ModuleHandle module, uint8_t* base,
                            int missing = -1) {
  for (int i = 0; i < 5; ++i)
    if (i != missing) process.add_export(module, kExports[i], base + 0x100 + 0x10 * i);
}

}  // namespace vorla::fixes::kf2_fixture
