#pragma once
// Pictures compared with reference PNGs kept beside the test program (copied
// there from the source tree by the build). A reference is made once: run
// the test with VORLA_REFERENCE_OUTPUT set to a folder, where the picture is
// written as <name>.png (and the comparison fails; a later picture of the
// same name as <name>.2.png, ...), check it by eye against what it must
// show, then commit it. A test never writes its own reference.

#include <gtest/gtest.h>

#include <string>

#include "samples/common/image.h"

namespace vorla::testing {

// Each colour channel within `channel` of the reference's, except at most
// `outlier_share` of the pixels (glyph and triangle edges that another
// rasteriser may place differently).
struct PictureTolerance {
  int channel = 0;
  double outlier_share = 0.0;
};

// Compares `picture` with <test program folder>/<references>/<name>.png. On
// a mismatch the picture and a difference image (x4) are written under
// <test program folder>/<references>_failures.
::testing::AssertionResult matches_reference_picture(const demo::Image& picture, const std::string& references,
                                                     const std::string& name, PictureTolerance tolerance);

}  // namespace vorla::testing
