#pragma once
// Smaller sizes of a window's fonts. The launcher's boxes were measured for
// condensed faces; a line in a wider face that does not fit its box is drawn
// at the largest size of the same face that does, and the sizes made for
// that are kept for the window's later paints.

#include <string>
#include <vector>

struct HFONT__;

namespace vorla::launcher {

class FittedFonts {
 public:
  FittedFonts() = default;
  ~FittedFonts();
  FittedFonts(const FittedFonts&) = delete;
  FittedFonts& operator=(const FittedFonts&) = delete;

  // The face of `font` at `height` (a font height as the system takes it:
  // negative for the em height in pixels); null when it cannot be made.
  // The font stays valid until the next call or `clear`.
  HFONT__* sized(HFONT__* font, long height);

  // Lets go of every size made (when the window's fonts are made again).
  void clear();

 private:
  // A window draws a few dozen lines; beyond this the sizes of an earlier
  // scale are dropped rather than kept forever.
  static constexpr size_t kMostSizes = 64;

  struct Size {
    std::wstring face;
    long weight = 0;
    long height = 0;
    unsigned char italic = 0;
    unsigned char charset = 0;
    unsigned char quality = 0;
    HFONT__* font = nullptr;
  };

  std::vector<Size> sizes_;
};

}  // namespace vorla::launcher
