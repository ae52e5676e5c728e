#pragma once
// Test seams of the shoulder palette seam. Compiled into test builds only.

#include <cstdint>

#include "runtime/fixes/shoulder_palette.h"
#include "runtime/fixes/shoulder_seam.h"

namespace vorla::fixes {

// The game's functions in place of the i686 code the installation bound.
struct ShoulderSeamFunctions {
  PaletteFunction palette;
  SkeletonFunction skeleton;
  TotalMeshesFunction total_meshes;
  MeshFunction mesh;
  ShoulderActorFunctions actor;
  SkinDataFunction skin_data;
  BoneWeightedFunction bone_weighted;
};

// Back to a new process (a rewritten call stays rewritten).
void forget_palette_seam_for_testing();
// Null keeps what the installation bound.
void set_palette_seam_functions_for_testing(const ShoulderSeamFunctions* functions);

}  // namespace vorla::fixes
