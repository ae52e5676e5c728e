#pragma once
// Glyph sets of TrueType faces through DirectWrite: a face from a file, from
// bytes in memory (the embedded typefaces) or from an installed family,
// rasterised at a given capital height with an optional black outline and
// kerning. Every call makes and releases its own DirectWrite objects; a
// failure is false with a reason text, and the set is then to be discarded.

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/artwork/fonts/glyph_set.h"

struct IDWriteFactory;
struct IDWriteFontFace;

namespace vorla::artwork {

struct FontRasterRequest {
  float cap_height = 0.0f;     // pixels, 1..512: capitals come out this tall
  float outline_width = 0.0f;  // pixels, 0..16
  uint32_t fill_rgb = 0x00FFFFFF;
  uint32_t code_page = 1252;   // of the 256 character codes
  std::string_view filter;     // non-empty: only these codes are rasterised
  bool kerning = false;
};

bool create_font_face_from_file(const std::wstring& path, const FontRasterRequest& request,
                                GlyphSet& glyphs, std::string& error);
// Needs DirectWrite's in-memory font loader (IDWriteFactory5, Windows 10
// version 1703 or later); a system without it is said once in the log.
bool create_embedded_font_face(const void* bytes, uint32_t size, const FontRasterRequest& request,
                               GlyphSet& glyphs, std::string& error);
bool create_system_font_face(const std::wstring& family, const FontRasterRequest& request,
                             GlyphSet& glyphs, std::string& error);

bool rasterize_glyph_set(IDWriteFactory* factory, IDWriteFontFace* face, const FontRasterRequest& request,
                         GlyphSet& glyphs, std::string& error);

#if defined(VORLA_TEST_SEAMS)
// Makes the in-memory font loader look absent (as on systems before it), and
// lets the next refusal be logged again.
void hide_in_memory_font_loader_for_testing(bool hidden);
#endif

}  // namespace vorla::artwork
