/*
 * Judges a rendered picture against a stored PNG, or writes it out as a candidate when
 * VORLA_REFERENCE_OUTPUT is set. In the comparing run the sizes must agree first; then each pixel
 * is reduced to its largest channel difference, and the count of pixels beyond the tolerance
 * decides the result. The difference image is built in the same pass but reaches the disk only on
 * failure. COM stays initialised on the calling thread for the whole call.
 */
#include "tests/support/reference_pictures.h"

#include <objbase.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "samples/common/png_reader.h"
#include "samples/common/png_writer.h"
#include "tests/support/scratch.h"

namespace vorla::testing {
namespace {

int channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFF); }

// The top byte is left out, so alpha never counts. For 0xFF102030 against 0x00122530 the channels
// differ by 0, 5 and 2, and the result is 5.
int largest_difference(uint32_t a, uint32_t b) {
  int largest = 0;
  for (int shift : {0, 8, 16}) largest = std::max(largest, std::abs(channel(a, shift) - channel(b, shift)));
  return largest;
}

// COM for the imaging component, on the calling thread for this scope.
class ComScope {
 public:
  // CoInitializeEx also succeeds, with S_FALSE, when the thread already has this apartment, and
  // that call needs its own CoUninitialize. A failure, such as a thread already in another
  // apartment model, must not be balanced.
  ComScope() : initialised_(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {}
  ~ComScope() {
    if (initialised_) CoUninitialize();
  }
  // A copy would uninitialise COM a second time for one successful initialisation.
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;

 private:
  bool initialised_;
};

}  // namespace

::testing::AssertionResult matches_reference_picture(const demo::Image& picture, const std::string& references,
                                                     const std::string& name, PictureTolerance tolerance) {
  const ComScope com;
  if (const char* output = std::getenv("VORLA_REFERENCE_OUTPUT")) {
    // One reference may serve several back ends: the first picture of a
    // name is the candidate, later ones go beside it.
    const std::filesystem::path folder(output);
    std::filesystem::create_directories(folder);
    std::string file = name + ".png";
    for (int other = 2; std::filesystem::exists(folder / file); ++other)
      file = name + "." + std::to_string(other) + ".png";
    demo::write_png(picture, folder / file);
    return ::testing::AssertionFailure() << file << " written to " << output
                                         << "; check it by eye before it becomes a reference";
  }
  const std::filesystem::path reference_path = test_program_folder() / references / (name + ".png");
  const demo::Image reference = demo::read_png(reference_path);
  // A width of zero is taken to mean that no reference was read.
  if (reference.width == 0) return ::testing::AssertionFailure() << "no reference " << reference_path.string();
  // This must come before the loop, which uses the picture's indices on the reference's pixels.
  if (reference.width != picture.width || reference.height != picture.height)
    return ::testing::AssertionFailure() << name << ": " << picture.width << "x" << picture.height
                                         << " against a reference of " << reference.width << "x" << reference.height;
  // The copy supplies the dimensions; every pixel is overwritten below.
  demo::Image difference = picture;
  size_t outliers = 0;
  int worst = 0;
  for (size_t i = 0; i < picture.pixels.size(); ++i) {
    const int d = largest_difference(picture.pixels[i], reference.pixels[i]);
    worst = std::max(worst, d);
    if (d > tolerance.channel) ++outliers;
    // Four times the difference as an opaque grey: 10 becomes 40, and 64 or more is capped at 255.
    const uint32_t shade = static_cast<uint32_t>(std::min(255, d * 4));
    difference.pixels[i] = 0xFF000000u | (shade << 16) | (shade << 8) | shade;
  }
  // With a share of 0.25, a picture of 400 pixels passes with 100 outliers and fails with 101.
  // With the default share of zero a single outlier fails it.
  if (static_cast<double>(outliers) <= tolerance.outlier_share * static_cast<double>(picture.pixels.size()))
    return ::testing::AssertionSuccess();
  const std::filesystem::path failures = test_program_folder() / (references + "_failures");
  std::filesystem::create_directories(failures);
  demo::write_png(picture, failures / (name + "_actual.png"));
  demo::write_png(difference, failures / (name + "_difference.png"));
  return ::testing::AssertionFailure() << name << ": " << outliers << " pixels differ by more than "
                                       << tolerance.channel << " (largest " << worst << "); see "
                                       << failures.string();
}

}  // namespace vorla::testing
