#include "runtime/launcher/canvas/fitted_fonts.h"

#include <windows.h>

#include <cwchar>

namespace vorla::launcher {

FittedFonts::~FittedFonts() { clear(); }

void FittedFonts::clear() {
  for (const Size& size : sizes_) DeleteObject(size.font);
  sizes_.clear();
}

HFONT FittedFonts::sized(HFONT font, long height) {
  LOGFONTW wanted{};
  if (!font || GetObjectW(font, sizeof wanted, &wanted) != sizeof wanted) return nullptr;
  wanted.lfHeight = height;
  wanted.lfWidth = 0;
  const std::wstring face(wanted.lfFaceName, wcsnlen(wanted.lfFaceName, LF_FACESIZE));
  // Keyed by what the font is, not by its handle: a window's fonts are made
  // again at each scale change and a handle value may come back.
  for (const Size& size : sizes_) {
    if (size.height == height && size.weight == wanted.lfWeight && size.italic == wanted.lfItalic &&
        size.charset == wanted.lfCharSet && size.quality == wanted.lfQuality && size.face == face)
      return size.font;
  }
  HFONT made = CreateFontIndirectW(&wanted);
  if (!made) return nullptr;
  if (sizes_.size() == kMostSizes) clear();
  sizes_.push_back({face, wanted.lfWeight, height, wanted.lfItalic, wanted.lfCharSet, wanted.lfQuality, made});
  return made;
}

}  // namespace vorla::launcher
