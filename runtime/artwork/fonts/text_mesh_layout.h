#pragma once
// Where the characters of a game text go once its font has an outlined
// atlas: the TrueType advance and kerning of each character, the line
// re-aligned so that its left edge, centre or right edge stays where the
// engine put it, and for run lists (the weapon rows) per-run styles,
// colours and tabular digits. The result is the writes into the engine's
// mesh of one quad (four vertices) per non-space character. Free of
// platform headers.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/artwork/fonts/glyph_set.h"

namespace vorla::artwork {

inline constexpr uint32_t kMaxTextRuns = 18;

struct TextRun {
  uint32_t start = 0;
  uint32_t length = 0;
  uint32_t style = 0;      // 0 or 1
  uint32_t colour = 0;     // 0x00RRGGBB
  float alpha = 0.0f;
  bool suffix = false;     // ends at the line's native end; digits are tabular
};

// The runs of a text that tile it in order.
struct WeaponRowText {
  std::string text;
  std::array<TextRun, kMaxTextRuns> runs{};
  uint32_t run_count = 0;
};

struct TextMeshInput {
  std::string_view text;  // up to its length or first zero byte
  uint32_t alignment = 0;  // the engine's code
  uint32_t style = 0;      // without runs
  const std::array<uint32_t, kGlyphSetSize>* cell_widths = nullptr;
  uint32_t nominal_height = 0;
  const FontAtlas* atlas = nullptr;
  const WeaponRowText* runs = nullptr;  // optional
  std::array<float, 3> colour_factors{};  // the text's red, green and blue, 0 to 255
};

// The writes for one non-space character's four vertices.
struct QuadWrite {
  uint32_t first_vertex = 0;
  bool positions = false;
  std::array<float, 4> x{}, y{};
  bool texcoords = false;
  std::array<float, 4> u{}, v{};
  bool colour = false;
  uint32_t argb = 0;
};

// The characters before the first zero byte.
std::string_view visible_text(std::string_view text);
// Those of them that take four vertices (every one but the space).
uint32_t quad_count(std::string_view text);

// The writes of the rewritten line; none when a run list does not tile the
// text.
std::optional<std::vector<QuadWrite>> layout_text_mesh(const TextMeshInput& input);

}  // namespace vorla::artwork
