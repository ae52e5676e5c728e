/*
 * Turns one set of readings into a list of coloured text lines, then turns those lines into
 * triangles for a panel in the top-left corner. compose_overlay_text drives it: it derives a scale
 * and a grid of character cells from the back buffer's size, has either the compact or the
 * detailed composer fill the lines, trims them to the grid, and emits the panel followed by one
 * small rectangle per run of lit glyph pixels. Readings that are not valid become N/A texts, so a
 * missing value leaves the other lines in place. Nothing is kept between calls apart from constant
 * data.
 */
#include "runtime/diagnostics/overlay_compose.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "runtime/core/log.h"
#include "runtime/diagnostics/overlay_font.h"

namespace vorla {
namespace {

// Line buffers: every inserted text carries a precision so lines fit; a
// number too large for its buffer is cut like any long text.
constexpr size_t kDetailedLineBytes = 320;
constexpr size_t kCompactLineBytes = 160;
// Each half of a joined line is cut on its own, so a huge number in the first half cannot push out
// the second; the result is at most 79 + 3 + 79 characters.
constexpr size_t kRenderHalfBytes = 80;
constexpr size_t kDisplayHalfBytes = 48;

constexpr double kMiB = 1048576.0;
constexpr uint32_t kMinimumExtent = 64;

// The attribute takes the positions of the format string and of the first variadic argument.
// Capacity counts the terminator and must be at least 1.
std::string format_into(size_t capacity, const char* format, ...) VORLA_PRINTF(2, 3);
std::string format_into(size_t capacity, const char* format, ...) {
  char buffer[kDetailedLineBytes];
  capacity = std::min(capacity, sizeof buffer);
  va_list arguments;
  va_start(arguments, format);
  const int written = std::vsnprintf(buffer, capacity, format, arguments);
  va_end(arguments);
  if (written < 0) return std::string();
  // vsnprintf returns the length the full text would have had, so the count is capped at what was
  // stored: 60 wanted characters with a capacity of 48 give 47.
  return std::string(buffer, std::min(static_cast<size_t>(written), capacity - 1));
}

// At most `max_pieces` pieces of `width` characters (0 means no limit).
void append_wrapped(std::vector<OverlayLine>& lines, const std::string& text, size_t width,
                    size_t max_pieces, uint32_t color) {
  size_t pieces = 0;
  // Width must not be 0, or start would never advance; both layouts guarantee at least 1. Empty
  // text adds no line. With width 64 and two pieces, a text of 150 characters gives two full lines
  // and loses its last 22 characters.
  for (size_t start = 0; start < text.size(); start += width) {
    if (max_pieces != 0 && pieces == max_pieces) break;
    lines.push_back({text.substr(start, width), color});
    ++pieces;
  }
}

std::string error_count_line(const ErrorLogCounters& errors, size_t capacity) {
  return format_into(capacity, "ERROR EVENTS %llu / PATTERNS %u%s",
                     static_cast<unsigned long long>(errors.error_events),
                     errors.tracked_patterns, errors.overflow ? "+" : "");
}

// The last error text stops at its terminator or at the record's size,
// whichever comes first, so a snapshot without a terminator is safe.
std::string bounded_text(const char (&text)[kLogRecordText]) {
  size_t length = 0;
  while (length < kLogRecordText - 1 && text[length] != '\0') ++length;
  return std::string(text, length);
}

// Every path adds exactly five lines: one for RAM, two for address space and two for the GPU. The
// line limit in compose_overlay_text grows by the same five, from 16 to 21, when memory is shown.
void append_memory_lines(std::vector<OverlayLine>& lines, const MemoryReadout& memory) {
  using namespace overlay_colors;
  if (memory.process_valid) {
    lines.push_back({format_into(kDetailedLineBytes,
                                 "RAM WORKING SET %.0f / PRIVATE COMMIT %.0f MIB",
                                 memory.working_set / kMiB, memory.private_commit / kMiB),
                     kNormal});
  } else {
    lines.push_back({"RAM WORKING SET / PRIVATE COMMIT N/A", kNormal});
  }

  const char* laa = memory.laa_known ? (memory.laa ? "YES" : "NO") : "N/A";
  if (memory.virtual_valid) {
    // Warns when less than a tenth is left: with a total of 2048 MiB, from just under 204.8 MiB.
    const bool scarce = memory.virtual_available < memory.virtual_total / 10.0;
    lines.push_back(
        {format_into(kDetailedLineBytes, "VA %u-BIT LAA=%s USED %.0f / LIMIT %.0f MIB",
                     memory.address_bits, laa,
                     (memory.virtual_total - memory.virtual_available) / kMiB,
                     memory.virtual_total / kMiB),
         scarce ? kWarning : kNormal});
  } else {
    lines.push_back({format_into(kDetailedLineBytes, "VA %u-BIT LAA=%s USED / LIMIT N/A",
                                 memory.address_bits, laa),
                     kNormal});
  }

  std::string free_line = memory.virtual_valid
                              ? format_into(kDetailedLineBytes, "VA FREE %.1f MIB",
                                            memory.virtual_available / kMiB)
                              : std::string("VA FREE N/A");
  // A largest-block figure older than ten seconds is treated as missing rather than shown stale;
  // exactly 10000 ms still counts. An age of 2500 ms reads "(2.5S AGO)".
  if (memory.largest_valid && memory.largest_age_ms <= 10000) {
    free_line += format_into(kDetailedLineBytes, " / LARGEST %.1f MIB (%.1fS AGO)",
                             memory.largest_free / kMiB, memory.largest_age_ms / 1000.0);
  } else if (memory.sampling) {
    free_line += " / LARGEST N/A - SAMPLING";
  } else {
    free_line += " / LARGEST N/A";
  }
  // The two parts were limited separately, so the joined text is cut once more to the usual line
  // length.
  lines.push_back({free_line.substr(0, kDetailedLineBytes - 1), kNormal});

  const char* gpu = memory.gpu_is_vram ? "VRAM" : "GPU LOCAL";
  if (!memory.gpu_valid) {
    lines.push_back({format_into(kDetailedLineBytes, "%s USAGE / BUDGET N/A", gpu), kNormal});
    lines.push_back({"GPU MEMORY DATA UNAVAILABLE", kSecondary});
  } else if (!memory.gpu_budget_valid) {
    // Without a budget there is nothing to compare usage with, so the heap size takes its place
    // and the line keeps the normal colour.
    lines.push_back({format_into(kDetailedLineBytes, "%s WRAPPER ALLOC %.0f / HEAP %.0f MIB", gpu,
                                 memory.gpu_usage / kMiB, memory.gpu_heap / kMiB),
                     kNormal});
    lines.push_back({"GPU BUDGET N/A / WRAPPER ALLOCATIONS ONLY", kSecondary});
  } else {
    lines.push_back({format_into(kDetailedLineBytes, "%s USAGE %.0f / BUDGET %.0f MIB", gpu,
                                 memory.gpu_usage / kMiB, memory.gpu_budget / kMiB),
                     memory.gpu_usage > memory.gpu_budget ? kWarning : kNormal});
    lines.push_back({format_into(kDetailedLineBytes, "%s HEAP %.0f MIB / DRIVER ESTIMATE", gpu,
                                 memory.gpu_heap / kMiB),
                     kSecondary});
  }
}

// Level 2 and any unknown level both read INFO; level_color tells them apart, giving 2 its own
// colour and the unknown ones the normal one.
const char* level_name(int32_t level) {
  switch (level) {
    case 1: return "ERROR";
    case 3: return "DEBUG";
    case 4: return "TRACE";
    default: return "INFO";
  }
}

uint32_t level_color(int32_t level) {
  using namespace overlay_colors;
  switch (level) {
    case 1: return kWarning;
    case 2: return kInfo;
    case 3: return kDebug;
    case 4: return kSecondary;
    default: return kNormal;
  }
}

void compose_compact_lines(std::vector<OverlayLine>& lines, const OverlayCounters& counters,
                           const ErrorLogCounters& errors, size_t columns, const char* label) {
  using namespace overlay_colors;
  lines.push_back({format_into(kCompactLineBytes, "VORLA / %.64s", label), kTitle});
  lines.push_back({format_into(kCompactLineBytes, "FRAME %llu  DRAWS %u",
                               static_cast<unsigned long long>(counters.frame), counters.draws),
                   kNormal});
  // Whole kilobytes, rounded down: 1023 bytes show as 0 KB.
  lines.push_back({format_into(kCompactLineBytes, "UPLOAD %llu KB",
                               static_cast<unsigned long long>(counters.upload_bytes / 1024)),
                   kNormal});
  // The render and display lines replace the single FPS line, which is why the compact line limit
  // is 9 instead of 8 when they are present.
  if (counters.has_render_lines) {
    lines.push_back({format_render_line(counters), kNormal});
    lines.push_back({format_display_line(counters), kNormal});
  } else if (counters.render_valid) {
    lines.push_back({format_into(kCompactLineBytes, "FPS %.1f / FRAME %.2f MS",
                                 counters.render_fps, counters.render_frame_ms),
                     kNormal});
  } else {
    lines.push_back({"FPS N/A / FRAME N/A", kNormal});
  }
  if (errors.error_events > 0) {
    lines.push_back({error_count_line(errors, kCompactLineBytes), kCompactError});
    // No limit on pieces here, because compose_overlay_text trims the list. Either compact layout
    // then has room for three lines of error text: 8 less 5 fixed lines, or 9 less 6.
    append_wrapped(lines, bounded_text(errors.last_error_text), columns, 0, kCompactError);
  }
}

// Reads each row from bit 0x10, the leftmost pixel, to the right. Row bits 01110 give a single
// rectangle starting at column 1 and three pixels wide, and 10001 gives two. Merging runs saves
// vertices, since each rectangle costs six; a blank glyph adds none.
void append_glyph(std::vector<OverlayVertex>& vertices, char character, float origin_x,
                  float origin_y, float scale, uint32_t color) {
  const OverlayGlyph glyph = overlay_glyph_bits(character);
  for (int row = 0; row < kOverlayGlyphRows; ++row) {
    const uint8_t bits = glyph[row];
    int column = 0;
    while (column < kOverlayGlyphColumns) {
      if (!(bits & (0x10 >> column))) {
        ++column;
        continue;
      }
      // One rectangle per run of adjacent set pixels.
      const int first = column;
      while (column < kOverlayGlyphColumns && (bits & (0x10 >> column))) ++column;
      append_overlay_rect(vertices, origin_x + scale * first, origin_y + scale * row,
                          scale * (column - first), scale, color);
    }
  }
}

}  // namespace

// The two halves have separate validity flags, so either may read N/A while the other shows a
// number.
std::string format_render_line(const OverlayCounters& counters) {
  std::string line = counters.render_valid
                         ? format_into(kRenderHalfBytes, "RENDER %.1f FPS %.2f MS",
                                       counters.render_fps, counters.render_frame_ms)
                         : std::string("RENDER N/A FPS N/A MS");
  line += " / ";
  line += counters.submit_valid
              ? format_into(kRenderHalfBytes, "SUBMIT %.1f/S", counters.submits_per_second)
              : std::string("SUBMIT N/A");
  return line;
}

std::string format_display_line(const OverlayCounters& counters) {
  std::string line;
  // Tested first, so without driver timing the display rate is never shown, even if its flag is
  // set. A plain N/A means that timing exists but no rate is valid.
  if (!counters.display_timing) {
    line = "DISPLAY N/A (NO DRIVER TIMING)";
  } else if (counters.display_fps_valid) {
    line = format_into(kDisplayHalfBytes, "DISPLAY %.1f FPS", counters.display_fps);
  } else {
    line = "DISPLAY N/A";
  }
  line += " / ";
  line += counters.mode_valid ? format_into(kDisplayHalfBytes, "MODE %.1f HZ", counters.mode_hz)
                              : std::string("MODE N/A");
  return line;
}

void compose_detailed_overlay_lines(std::vector<OverlayLine>& lines, const FrameReadout& frame,
                                    const RecentLogLines& recent, int wrap_width,
                                    const ErrorLogCounters& errors, const MemoryReadout* memory,
                                    const OverlayCounters* counters, const char* label) {
  using namespace overlay_colors;
  // The lower bound keeps append_wrapped moving forward whatever width the caller passes.
  const size_t wrap = static_cast<size_t>(std::clamp(wrap_width, 1, 80));
  lines.push_back({format_into(kDetailedLineBytes, "VORLA / %.64s DEBUG", label), kTitle});
  if (counters != nullptr && counters->has_render_lines) {
    lines.push_back({format_render_line(*counters), kNormal});
    lines.push_back({format_display_line(*counters), kNormal});
  } else if (frame.fps_valid) {
    lines.push_back({format_into(kDetailedLineBytes, "FPS %.1f / FRAME %.2f MS", frame.fps,
                                 frame.last_ms),
                     kNormal});
  } else {
    lines.push_back({"FPS N/A / FRAME N/A", kNormal});
  }
  lines.push_back(
      {frame.cpu_valid ? format_into(kDetailedLineBytes, "MAIN THREAD CPU %.1f%% / ONE CORE",
                                     frame.cpu_percent)
                       : std::string("MAIN THREAD CPU N/A / ONE CORE"),
       kNormal});
  for (unsigned k = 1; k <= 3; ++k) {
    const double peak = frame.drop_peaks_ms[k - 1];
    // Each peak is a frame time, shown with its equivalent rate: 50 ms reads 20.0 FPS. A peak of
    // zero means no entry and must not reach the division.
    lines.push_back({peak > 0.0 ? format_into(kDetailedLineBytes, "DROP %u: %.1f FPS / %.2f MS",
                                              k, 1000.0 / peak, peak)
                                : format_into(kDetailedLineBytes, "DROP %u: --", k),
                     kNormal});
  }
  if (memory != nullptr) append_memory_lines(lines, *memory);

  const bool any_error = errors.error_events > 0;
  // Unlike the compact layout, this one shows the count at zero too, in the title colour.
  lines.push_back({error_count_line(errors, kDetailedLineBytes), any_error ? kWarning : kTitle});
  if (any_error) {
    // The temporary string behind c_str() lives until the end of the whole statement, and
    // format_into returns its own copy, so no pointer outlasts its text.
    append_wrapped(lines,
                   format_into(kDetailedLineBytes, "LAST PATTERN X%llu: %.255s",
                               static_cast<unsigned long long>(errors.last_pattern_occurrences),
                               bounded_text(errors.last_error_text).c_str()),
                   wrap, 2, kWarning);
  }

  // The count is capped at the array's size before it is used as an index bound.
  const uint32_t entries = std::min(recent.in_use, kRecentLogLines);
  if (entries == 0) {
    lines.push_back({"LOG: NO MESSAGES", kInfo});
    return;
  }
  for (uint32_t i = 0; i < entries; ++i) {
    const RecentLogLine& entry = recent.lines[i];
    append_wrapped(lines,
                   format_into(kDetailedLineBytes, "%s: %.255s", level_name(entry.level),
                               bounded_text(entry.text).c_str()),
                   wrap, 2, level_color(entry.level));
  }
}

void append_overlay_rect(std::vector<OverlayVertex>& vertices, float x, float y, float width,
                         float height, uint32_t color) {
  // Direct3D 8 puts pixel centres on whole coordinates, so the half-pixel shift makes the edges
  // fall between pixels: x 4 with width 6 spans 3.5 to 9.5 and covers pixels 4 to 9 exactly. Both
  // triangles run clockwise on the screen.
  const float x0 = x - 0.5f;
  const float y0 = y - 0.5f;
  const float x1 = x + width - 0.5f;
  const float y1 = y + height - 0.5f;
  vertices.push_back({x0, y0, 0.0f, 1.0f, color});
  vertices.push_back({x1, y0, 0.0f, 1.0f, color});
  vertices.push_back({x1, y1, 0.0f, 1.0f, color});
  vertices.push_back({x0, y0, 0.0f, 1.0f, color});
  vertices.push_back({x1, y1, 0.0f, 1.0f, color});
  vertices.push_back({x0, y1, 0.0f, 1.0f, color});
}

void compose_overlay_text(std::vector<OverlayVertex>& vertices, uint32_t width, uint32_t height,
                          const OverlayCounters& counters, const ErrorLogCounters& errors,
                          const FrameReadout* frame, const RecentLogLines* recent,
                          const MemoryReadout* memory, const char* label) {
  // Cleared before the size check, so a back buffer that is too small yields an empty list and not
  // the previous picture.
  vertices.clear();
  if (width < kMinimumExtent || height < kMinimumExtent) return;
  const bool detailed = frame != nullptr;
  // The detailed layout scales by height and the compact one by width. A 1920x1080 buffer gives
  // scale 1 for detailed and 2 for compact.
  const int64_t scale =
      detailed ? std::clamp<int64_t>(height / 720, 1, 2) : std::clamp<int64_t>(width / 960, 1, 4);
  // A character cell is 6 by 9 units, and 16 units go to the margins and padding on both sides.
  // Compact text at width 1920 and scale 2 could fit (1920 - 32) / 12 = 157 columns, so the cap of
  // 80 applies.
  const int64_t columns =
      std::min<int64_t>(detailed ? 64 : 80, (int64_t{width} - 16 * scale) / (6 * scale));
  int64_t line_limit = detailed ? (memory != nullptr ? 21 : 16)
                                : (counters.has_render_lines ? 9 : 8);
  line_limit = std::min<int64_t>(line_limit, (int64_t{height} - 16 * scale) / (9 * scale));
  // A wide but very low buffer can end here: 3840 by 64 in the compact layout has scale 4, and its
  // margins use up all 64 pixels of height.
  if (columns <= 0 || line_limit <= 0) return;

  std::vector<OverlayLine> lines;
  if (detailed) {
    // Stands in for a null `recent`; being static, it can be bound by reference without a copy.
    static const RecentLogLines kNoLines{};
    compose_detailed_overlay_lines(lines, *frame, recent != nullptr ? *recent : kNoLines,
                                   static_cast<int>(columns), errors, memory, &counters, label);
  } else {
    compose_compact_lines(lines, counters, errors, static_cast<size_t>(columns), label);
  }
  // Lines are dropped from the end, so on a low buffer the detailed layout loses its log entries
  // first.
  if (static_cast<int64_t>(lines.size()) > line_limit) lines.resize(line_limit);
  size_t longest = 0;
  for (OverlayLine& line : lines) {
    // Only error and log texts were wrapped; every other line is simply cut at the column count.
    // This comes before measuring, so the panel fits the text that is really drawn.
    if (static_cast<int64_t>(line.text.size()) > columns) line.text.resize(columns);
    longest = std::max(longest, line.text.size());
  }

  const float s = static_cast<float>(scale);
  // The panel goes first in the list so that the text is drawn over it. It starts 4 units in and
  // the text 8 units in; ten columns and three lines at scale 1 make it 68 by 35 pixels.
  append_overlay_rect(vertices, 4 * s, 4 * s, 8 * s + 6 * s * longest,
                      8 * s + 9 * s * lines.size(), overlay_colors::kPanel);
  for (size_t i = 0; i < lines.size(); ++i) {
    const OverlayLine& line = lines[i];
    for (size_t j = 0; j < line.text.size(); ++j) {
      append_glyph(vertices, line.text[j], 8 * s + 6 * s * j, 8 * s + 9 * s * i, s, line.color);
    }
  }
}

}  // namespace vorla
