/*
 * Computes new vertex data for a line of text without touching the engine. The input is checked
 * first, then one pass sums the line's native and new widths, and a second pass moves a pen along
 * the line and emits a quad per non-space character. Both passes take their advances from the same
 * Line object, so the alignment worked out from the sums matches where the characters land.
 */
#include "runtime/artwork/fonts/text_mesh_layout.h"

#include <algorithm>

namespace vorla::artwork {
namespace {

constexpr uint8_t kSpace = 0x20;

// The share of the width saved or added that goes to the left of the line: none, half or all of
// it.
float alignment_factor(uint32_t code) {
  switch (code) {
    case 3:
    case 7:
    case 8:
      return 0.5f;
    case 4:
    case 5:
    case 6:
      return 1.0f;
    default:
      return 0.0f;
  }
}

// Each run must start where the previous one ended, so run.start never exceeds length and length -
// run.start cannot wrap. An empty text never passes, as at least one run of nonzero length is
// required.
bool runs_tile(const WeaponRowText& runs, size_t length) {
  if (runs.text.size() != length || runs.run_count < 1 || runs.run_count > kMaxTextRuns) return false;
  uint32_t end = 0;
  for (uint32_t i = 0; i < runs.run_count; ++i) {
    const TextRun& run = runs.runs[i];
    if (run.start != end || run.length == 0 || run.length > length - run.start || run.style > 1) return false;
    end = run.start + run.length;
  }
  return end == length;
}

// Clamped to 0..255 and truncated; NaN is 0.
uint8_t clamp_byte(float value) {
  if (!(value > 0.0f)) return 0;
  return value >= 255.0f ? 255 : static_cast<uint8_t>(value);
}

// The line as the advance rule sees it.
class Line {
 public:
  explicit Line(const TextMeshInput& input) : in_(input), text_(visible_text(input.text)) {
    if (in_.runs) {
      run_of_.resize(text_.size());
      for (uint32_t r = 0; r < in_.runs->run_count; ++r) {
        const TextRun& run = in_.runs->runs[r];
        for (uint32_t i = run.start; i < run.start + run.length && i < text_.size(); ++i) run_of_[i] = r;
      }
      // Tabular digits share the widest style 0 digit advance; if that is 0, no digit counts as
      // tabular.
      for (uint8_t digit = '0'; digit <= '9'; ++digit) digit_width_ = std::max(digit_width_, atlas().advances[0][digit]);
    }
  }
  size_t size() const { return text_.size(); }
  uint8_t code(size_t i) const { return static_cast<uint8_t>(text_[i]); }
  const FontAtlas& atlas() const { return *in_.atlas; }
  const TextRun* run(size_t i) const { return in_.runs ? &in_.runs->runs[run_of_[i]] : nullptr; }
  uint32_t style(size_t i) const { return in_.runs ? run(i)->style : in_.style; }
  float native(size_t i) const { return static_cast<float>((*in_.cell_widths)[code(i)]); }
  float digit_width() const { return digit_width_; }
  bool tabular(size_t i) const {
    return in_.runs && run(i)->suffix && code(i) >= '0' && code(i) <= '9' && digit_width_ > 0.0f;
  }
  bool present(uint32_t style, uint8_t c) const { return atlas().glyphs[style][c].present; }

  // A tabular digit takes the shared width. Other characters take the atlas advance plus kerning,
  // or the native cell width when the atlas has no usable advance for them.
  float advance(size_t i) const {
    if (tabular(i)) return digit_width_;
    // Kerning stops at a run boundary and before a tabular digit, whose fixed column must not
    // shift with its neighbour.
    const bool has_next = i + 1 < text_.size() && (!in_.runs || run_of_[i + 1] == run_of_[i]) && !tabular(i + 1);
    const uint8_t c = code(i);
    const uint32_t s = style(i);
    const float advance = atlas().advances[s][c];
    if (!atlas().ttf_metrics || !(c == kSpace || present(s, c)) || !(advance > 0.0f)) return native(i);
    const uint8_t next = has_next ? code(i + 1) : 0;
    if (!atlas().kerning[s].empty() && has_next && (next == kSpace || present(s, next)))
      return advance + atlas().kerning[s][size_t{c} * kGlyphSetSize + next];
    return advance;
  }

 private:
  const TextMeshInput& in_;
  std::string_view text_;
  std::vector<uint32_t> run_of_;
  float digit_width_ = 0.0f;
};

}  // namespace

std::string_view visible_text(std::string_view text) { return text.substr(0, text.find('\0')); }

uint32_t quad_count(std::string_view text) {
  const std::string_view visible = visible_text(text);
  return static_cast<uint32_t>(visible.size() - std::count(visible.begin(), visible.end(), static_cast<char>(kSpace)));
}

std::optional<std::vector<QuadWrite>> layout_text_mesh(const TextMeshInput& input) {
  // No value means the input was refused; a text of spaces alone still succeeds, with an empty
  // list.
  if (!input.atlas || !input.cell_widths) return std::nullopt;
  if (input.runs && !runs_tile(*input.runs, input.text.size())) return std::nullopt;
  const Line line(input);

  float native_width = 0.0f;
  float new_width = 0.0f;
  std::array<float, kMaxTextRuns> run_widths{};
  for (size_t i = 0; i < line.size(); ++i) {
    native_width += line.native(i);
    new_width += line.advance(i);
    if (input.runs) run_widths[&*line.run(i) - input.runs->runs.data()] += line.advance(i);
  }
  float suffix_width = 0.0f;
  for (uint32_t r = 0; input.runs && r < input.runs->run_count; ++r)
    if (input.runs->runs[r].suffix) suffix_width += run_widths[r];

  std::vector<QuadWrite> writes;
  // With a native width of 100 and a new width of 80, a centred line starts at 10 and a
  // right-aligned one at 20, which keeps the edge the engine chose.
  float pen = (native_width - new_width) * alignment_factor(input.alignment);
  uint32_t vertex = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const TextRun* run = line.run(i);
    // Each run sets the pen anew, counting back from the native right end. With a native width of
    // 100, a suffix of 20 starts at 80 and a plain run of 30 starts at 100 - 30 - 20 = 50, so it
    // ends where the suffix begins.
    if (run && i == run->start) {
      const size_t r = run - input.runs->runs.data();
      pen = native_width - run_widths[r] - (run->suffix ? 0.0f : suffix_width);
    }
    const uint8_t c = line.code(i);
    const float advance = line.advance(i);
    // A space moves the pen but takes no vertices, so the vertex index stays in step with
    // quad_count.
    if (c == kSpace) {
      pen += advance;
      continue;
    }
    QuadWrite write;
    write.first_vertex = vertex;
    const uint32_t s = line.style(i);
    if (line.present(s, c)) {
      const AtlasGlyph& glyph = line.atlas().glyphs[s][c];
      // A narrow digit is centred in its column: an advance of 6 in a width of 10 shifts it by 2.
      const float x = pen + (line.tabular(i) ? (line.digit_width() - line.atlas().advances[0][c]) * 0.5f : 0.0f);
      write.positions = true;
      write.x = {x + glyph.left, x + glyph.right, x + glyph.right, x + glyph.left};
      write.y = {glyph.top, glyph.top, glyph.bottom, glyph.bottom};
      write.texcoords = true;
      write.u = {glyph.u_min, glyph.u_max, glyph.u_max, glyph.u_min};
      write.v = {glyph.v_min, glyph.v_min, glyph.v_max, glyph.v_max};
    } else if (line.atlas().ttf_metrics) {
      const float width = line.native(i);
      const float height = static_cast<float>(input.nominal_height);
      write.positions = true;
      write.x = {pen, pen + width, pen + width, pen};
      write.y = {0.0f, 0.0f, height, height};
    }
    if (run && !run->suffix) {
      write.colour = true;
      // Scales a channel by the text's own factor: 200 with a factor of 128 gives 200 * 128 / 255
      // = 100.4, stored as 100.
      const auto channel = [&](int shift, float factor) {
        return uint32_t{clamp_byte(static_cast<float>((run->colour >> shift) & 0xFF) * factor / 255.0f)} << shift;
      };
      write.argb = (uint32_t{clamp_byte(run->alpha)} << 24) | channel(16, input.colour_factors[0]) |
                   channel(8, input.colour_factors[1]) | channel(0, input.colour_factors[2]);
    }
    writes.push_back(write);
    vertex += 4;
    pen += advance;
  }
  return writes;
}

}  // namespace vorla::artwork
