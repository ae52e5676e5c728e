#pragma once
// Writes an image as PNG through the Windows Imaging Component. COM must be
// initialised on the calling thread.

#include <filesystem>

#include "samples/common/image.h"

namespace vorla::demo {

void write_png(const Image& image, const std::filesystem::path& path);

}  // namespace vorla::demo
