#pragma once
// Reads a PNG file into an image through the Windows Imaging Component. COM
// must be initialised on the calling thread.

#include <filesystem>

#include "samples/common/image.h"

namespace vorla::demo {

// An empty image (no width) when the file cannot be read or decoded.
Image read_png(const std::filesystem::path& path);

}  // namespace vorla::demo
