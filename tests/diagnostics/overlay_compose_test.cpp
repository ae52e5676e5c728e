// The overlay composer: the lines and colours of both layouts from made-up
// readouts, the scale and limits that the back-buffer size sets, and the
// triangles of the panel and of the glyphs.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/diagnostics/overlay_compose.h"
#include "runtime/diagnostics/overlay_font.h"
#include "tests/diagnostics/overlay_text_decoder.h"

namespace vorla {
namespace {

using namespace overlay_colors;
using testing::decode_overlay;
using testing::DecodedOverlay;

// Readouts hold byte counts while the overlay prints MIB, so the tests write sizes as multiples of
// this: 120 * kMiB + kMiB / 2 is expected back as "120.5 MIB".
constexpr uint64_t kMiB = 1048576;

// Common form for both ways a test sees the overlay, the composer's own lines and the lines
// decoded from triangles. Equality covers text and colour together, so a right text in the wrong
// colour fails.
struct Line {
  std::string text;
  uint32_t color;
  bool operator==(const Line& other) const {
    return text == other.text && color == other.color;
  }
};

// Found by GoogleTest through argument-dependent lookup, so it has to stay in the namespace of
// Line. Without it a failed comparison would print raw bytes instead of the text and its
// hexadecimal colour.
void PrintTo(const Line& line, std::ostream* out) {
  *out << '"' << line.text << "\" 0x" << std::hex << line.color;
}

// Takes the lines before any glyph is drawn, so lower case survives: a log text composed as
// "device lost" is compared in that form.
std::vector<Line> as_lines(const std::vector<OverlayLine>& lines) {
  std::vector<Line> result;
  for (const OverlayLine& line : lines) result.push_back({line.text, line.color});
  return result;
}

// Takes the lines read back from the glyph triangles. Letters come back as capitals here, so
// expectations on this path must be written in upper case.
std::vector<Line> as_lines(const DecodedOverlay& decoded) {
  std::vector<Line> result;
  for (const auto& line : decoded.lines) result.push_back({line.text, line.color});
  return result;
}

ErrorLogCounters no_errors() {
  ErrorLogCounters errors{};
  return errors;
}

// Gives each error field a chosen value. The overflow flag is expected on screen as a plus sign
// after the pattern count, as in "PATTERNS 3+".
ErrorLogCounters errors_with(uint64_t events, uint32_t patterns, uint64_t occurrences,
                             bool overflow, const std::string& text) {
  ErrorLogCounters errors{};
  errors.error_events = events;
  errors.tracked_patterns = patterns;
  errors.last_pattern_occurrences = occurrences;
  errors.overflow = overflow ? 1 : 0;
  // The copy stops one byte short of the array, and the braces above zeroed that last byte, so
  // even a 200-character text ends up cut and terminated.
  std::strncpy(errors.last_error_text, text.c_str(), sizeof errors.last_error_text - 1);
  return errors;
}

RecentLogLines recent_with(std::initializer_list<std::pair<int32_t, std::string>> entries) {
  RecentLogLines recent{};
  for (const auto& [level, text] : entries) {
    // in_use is both the count and the index of the next free entry, so lines keep the order of
    // the argument. Nothing here checks the bound: callers must not pass more entries than the
    // array holds.
    RecentLogLine& line = recent.lines[recent.in_use++];
    line.level = level;
    line.repeat_count = 1;
    std::strncpy(line.text, text.c_str(), sizeof line.text - 1);
  }
  return recent;
}

// The figures carry more digits than the overlay prints, so rounding is tested too: 59.94 becomes
// 59.9, 16.683 becomes 16.68 and 12.34 becomes 12.3. The third drop slot is left at its default to
// give the "--" line.
FrameReadout steady_frames() {
  FrameReadout frame;
  frame.fps = 59.94;
  frame.last_ms = 16.683;
  frame.fps_valid = 1;
  frame.cpu_percent = 12.34;
  frame.cpu_valid = 1;
  frame.drop_peaks_ms[0] = 40.0;
  frame.drop_peaks_ms[1] = 25.0;
  return frame;
}

// The detailed lines from the frame part down to the drops, with nothing
// else shown.
std::vector<Line> detailed(const FrameReadout& frame, const MemoryReadout* memory = nullptr,
                           const ErrorLogCounters& errors = no_errors(),
                           const RecentLogLines& recent = RecentLogLines{},
                           const OverlayCounters* counters = nullptr, int wrap = 64) {
  std::vector<OverlayLine> lines;
  // The wrap width is passed straight in, with no back buffer involved, so the tests can try
  // widths that no real buffer size would give.
  compose_detailed_overlay_lines(lines, frame, recent, wrap, errors, memory, counters, "TEST");
  return as_lines(lines);
}

TEST(OverlayDetailedLayout, FrameLinesWithAndWithoutValidReadings) {
  // The rate of a drop is worked out from its peak: 1000 / 40 ms is 25.0 FPS and 1000 / 25 ms is
  // 40.0 FPS. With no errors counted, that line takes the title colour rather than the warning
  // colour.
  EXPECT_EQ(detailed(steady_frames()),
            (std::vector<Line>{{"VORLA / TEST DEBUG", kTitle},
                               {"FPS 59.9 / FRAME 16.68 MS", kNormal},
                               {"MAIN THREAD CPU 12.3% / ONE CORE", kNormal},
                               {"DROP 1: 25.0 FPS / 40.00 MS", kNormal},
                               {"DROP 2: 40.0 FPS / 25.00 MS", kNormal},
                               {"DROP 3: --", kNormal},
                               {"ERROR EVENTS 0 / PATTERNS 0", kTitle},
                               {"LOG: NO MESSAGES", kInfo}}));

  const FrameReadout nothing_yet;
  const std::vector<Line> lines = detailed(nothing_yet);
  // Title, rate, CPU, three drops, errors and the empty log make eight. Asserting the size first
  // keeps the indexing below within the vector.
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_EQ(lines[1], (Line{"FPS N/A / FRAME N/A", kNormal}));
  EXPECT_EQ(lines[2], (Line{"MAIN THREAD CPU N/A / ONE CORE", kNormal}));
  EXPECT_EQ(lines[3], (Line{"DROP 1: --", kNormal}));
}

TEST(OverlayDetailedLayout, RenderAndDisplayLinesReplaceTheRateLine) {
  // Two lines take the place of the single rate line, which moves the CPU line from index 2 to
  // index 3. submit_valid and display_fps_valid stay unset, hence the two N/A readings beside
  // valid ones.
  OverlayCounters counters;
  counters.has_render_lines = 1;
  counters.render_valid = 1;
  counters.render_fps = 120.04;
  counters.render_frame_ms = 8.333;
  counters.display_timing = 1;
  counters.mode_valid = 1;
  counters.mode_hz = 75.0;
  const std::vector<Line> lines = detailed(steady_frames(), nullptr, no_errors(), {}, &counters);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[1], (Line{"RENDER 120.0 FPS 8.33 MS / SUBMIT N/A", kNormal}));
  EXPECT_EQ(lines[2], (Line{"DISPLAY N/A / MODE 75.0 HZ", kNormal}));
  EXPECT_EQ(lines[3], (Line{"MAIN THREAD CPU 12.3% / ONE CORE", kNormal}));

  // With the flag cleared the rate comes from the frame readout again: 59.9 is expected, although
  // the counters still hold a valid 120.04.
  counters.has_render_lines = 0;
  EXPECT_EQ(detailed(steady_frames(), nullptr, no_errors(), {}, &counters)[1],
            (Line{"FPS 59.9 / FRAME 16.68 MS", kNormal}));
}

TEST(OverlayTelemetryLines, EveryValidityCombination) {
  struct Case {
    uint8_t render_valid, submit_valid, display_timing, display_fps_valid, mode_valid;
    const char* render;
    const char* display;
  };
  // Across the three rows each flag appears both set and clear. The first row also fixes a
  // precedence: without display timing the line says so, even though display_fps_valid is set.
  const Case cases[] = {
      {0, 0, 0, 1, 1, "RENDER N/A FPS N/A MS / SUBMIT N/A",
       "DISPLAY N/A (NO DRIVER TIMING) / MODE 144.0 HZ"},
      {1, 1, 1, 1, 0, "RENDER 61.5 FPS 16.26 MS / SUBMIT 240.2/S", "DISPLAY 59.9 FPS / MODE N/A"},
      {1, 0, 1, 0, 1, "RENDER 61.5 FPS 16.26 MS / SUBMIT N/A", "DISPLAY N/A / MODE 144.0 HZ"},
  };
  for (const Case& c : cases) {
    // Every figure is filled in whatever the flags say, so an N/A can come from a cleared flag
    // alone and not from a zero value.
    OverlayCounters counters;
    counters.render_fps = 61.49;
    counters.render_frame_ms = 16.262;
    counters.submits_per_second = 240.24;
    counters.display_fps = 59.94;
    counters.mode_hz = 144.0;
    counters.render_valid = c.render_valid;
    counters.submit_valid = c.submit_valid;
    counters.display_timing = c.display_timing;
    counters.display_fps_valid = c.display_fps_valid;
    counters.mode_valid = c.mode_valid;
    EXPECT_EQ(format_render_line(counters), c.render);
    EXPECT_EQ(format_display_line(counters), c.display);
  }
}

// A base case that gives no warning: 1024 of 4096 MiB are available, a quarter of the limit, which
// leaves 3072 used. The GPU fields are left alone, so tests that need them set them afterwards.
MemoryReadout plentiful_memory() {
  MemoryReadout memory;
  memory.address_bits = 32;
  memory.working_set = 512 * kMiB;
  memory.private_commit = 300 * kMiB;
  memory.virtual_total = 4096 * kMiB;
  memory.virtual_available = 1024 * kMiB;
  memory.largest_free = 120 * kMiB + kMiB / 2;
  memory.largest_age_ms = 2500;
  memory.process_valid = 1;
  memory.virtual_valid = 1;
  memory.largest_valid = 1;
  memory.laa_known = 1;
  memory.laa = 1;
  return memory;
}

// The five memory lines, which follow the title, rate, CPU and drop lines.
std::vector<Line> memory_lines(const MemoryReadout& memory) {
  // Six lines come first: title, rate, CPU and three drops. This holds because no counters are
  // passed; the two telemetry lines would push the memory part down by one and the fixed range
  // would miss it.
  std::vector<Line> lines = detailed(FrameReadout{}, &memory);
  return std::vector<Line>(lines.begin() + 6, lines.begin() + 11);
}

TEST(OverlayDetailedLayout, MemoryLinesWithLargeAddressAwareImage) {
  EXPECT_EQ(memory_lines(plentiful_memory()),
            (std::vector<Line>{{"RAM WORKING SET 512 / PRIVATE COMMIT 300 MIB", kNormal},
                               {"VA 32-BIT LAA=YES USED 3072 / LIMIT 4096 MIB", kNormal},
                               {"VA FREE 1024.0 MIB / LARGEST 120.5 MIB (2.5S AGO)", kNormal},
                               {"GPU LOCAL USAGE / BUDGET N/A", kNormal},
                               {"GPU MEMORY DATA UNAVAILABLE", kSecondary}}));
}

TEST(OverlayDetailedLayout, MemoryLinesWhenScarceUnknownOrStale) {
  // A tenth of 2048 MiB is 204.8, so 200 available is just short enough to warn, and 2048 - 200
  // gives the 1848 used. The warning colour belongs to the line with the limit; the line with the
  // free figure stays normal.
  MemoryReadout scarce = plentiful_memory();
  scarce.laa = 0;
  scarce.virtual_total = 2048 * kMiB;
  scarce.virtual_available = 200 * kMiB;  // under a tenth of the limit
  // largest_valid is still set, so the age alone turns the figure into N/A here; at 2500 ms the
  // same figure was shown.
  scarce.largest_age_ms = 10001;
  const std::vector<Line> tight = memory_lines(scarce);
  EXPECT_EQ(tight[1], (Line{"VA 32-BIT LAA=NO USED 1848 / LIMIT 2048 MIB", kWarning}));
  EXPECT_EQ(tight[2], (Line{"VA FREE 200.0 MIB / LARGEST N/A", kNormal}));

  // A scan in progress adds its note after the missing figure instead of replacing it.
  scarce.sampling = 1;
  EXPECT_EQ(memory_lines(scarce)[2], (Line{"VA FREE 200.0 MIB / LARGEST N/A - SAMPLING", kNormal}));

  // The address width is printed even when no reading has succeeded, so it is the one field that
  // has to be set.
  MemoryReadout unknown;
  unknown.address_bits = 32;
  EXPECT_EQ(memory_lines(unknown),
            (std::vector<Line>{{"RAM WORKING SET / PRIVATE COMMIT N/A", kNormal},
                               {"VA 32-BIT LAA=N/A USED / LIMIT N/A", kNormal},
                               {"VA FREE N/A / LARGEST N/A", kNormal},
                               {"GPU LOCAL USAGE / BUDGET N/A", kNormal},
                               {"GPU MEMORY DATA UNAVAILABLE", kSecondary}}));
}

TEST(OverlayDetailedLayout, GpuLinesForEachDataSource) {
  struct Case {
    uint8_t valid, budget_valid, vram;
    uint64_t usage_mib;
    Line usage;
    Line heap;
  };
  // The rows cover no budget, a budget that is kept, a budget passed by a single MiB (6001 against
  // 6000, which warns) and no valid data at all. In the last row gpu_valid overrides the budget
  // flag that is still set, while gpu_is_vram still picks the word VRAM.
  const Case cases[] = {
      {1, 0, 1, 700,
       {"VRAM WRAPPER ALLOC 700 / HEAP 8192 MIB", kNormal},
       {"GPU BUDGET N/A / WRAPPER ALLOCATIONS ONLY", kSecondary}},
      {1, 1, 0, 700,
       {"GPU LOCAL USAGE 700 / BUDGET 6000 MIB", kNormal},
       {"GPU LOCAL HEAP 8192 MIB / DRIVER ESTIMATE", kSecondary}},
      {1, 1, 1, 6001,
       {"VRAM USAGE 6001 / BUDGET 6000 MIB", kWarning},
       {"VRAM HEAP 8192 MIB / DRIVER ESTIMATE", kSecondary}},
      {0, 1, 1, 700,
       {"VRAM USAGE / BUDGET N/A", kNormal},
       {"GPU MEMORY DATA UNAVAILABLE", kSecondary}},
  };
  for (const Case& c : cases) {
    MemoryReadout memory = plentiful_memory();
    memory.gpu_valid = c.valid;
    memory.gpu_budget_valid = c.budget_valid;
    memory.gpu_is_vram = c.vram;
    memory.gpu_usage = c.usage_mib * kMiB;
    memory.gpu_budget = 6000 * kMiB;
    memory.gpu_heap = 8192 * kMiB;
    // The two GPU lines are the last of the five memory lines, hence indices 3 and 4.
    const std::vector<Line> lines = memory_lines(memory);
    EXPECT_EQ(lines[3], c.usage) << c.usage.text;
    EXPECT_EQ(lines[4], c.heap) << c.heap.text;
  }
}

TEST(OverlayDetailedLayout, ErrorsAndTheLastPatternWrapIntoTwoLinesAtMost) {
  // The prefix "LAST PATTERN X2: " takes 17 characters, so the whole is 117 long. Two lines of 30
  // show 60 of them and the other 57 are dropped.
  const std::string text(100, 'x');
  const ErrorLogCounters errors = errors_with(5, 3, 2, true, text);
  const std::vector<Line> lines = detailed(FrameReadout{}, nullptr, errors, {}, nullptr, 30);
  const std::string whole = "LAST PATTERN X2: " + text;
  EXPECT_EQ(std::vector<Line>(lines.begin() + 6, lines.end()),
            (std::vector<Line>{{"ERROR EVENTS 5 / PATTERNS 3+", kWarning},
                               {whole.substr(0, 30), kWarning},
                               {whole.substr(30, 30), kWarning},
                               {"LOG: NO MESSAGES", kInfo}}));

  // The wrap width is held to 1 to 80 whatever the caller passes.
  const std::vector<Line> narrow = detailed(FrameReadout{}, nullptr, errors, {}, nullptr, 0);
  // A width of 0 is raised to 1, which leaves one character per line; the limit of two lines still
  // holds, so just "L" and "A" remain.
  EXPECT_EQ(narrow[7], (Line{"L", kWarning}));
  EXPECT_EQ(narrow[8], (Line{"A", kWarning}));
  const std::vector<Line> wide = detailed(FrameReadout{}, nullptr, errors, {}, nullptr, 500);
  // 500 is lowered to 80, so the first line ends after 80 characters.
  EXPECT_EQ(wide[7].text, whole.substr(0, 80));
}

TEST(OverlayDetailedLayout, LogLinesInTheColourOfTheirLevel) {
  const RecentLogLines recent = recent_with({{1, "device lost"}, {2, "reset done"}, {3, "pool"}});
  const std::vector<Line> lines = detailed(FrameReadout{}, nullptr, no_errors(), recent);
  // Seven lines are skipped: the six of the frame part and the errors line. No pattern line is in
  // between, because no error was counted.
  EXPECT_EQ(std::vector<Line>(lines.begin() + 7, lines.end()),
            (std::vector<Line>{{"ERROR: device lost", kWarning},
                               {"INFO: reset done", kInfo},
                               {"DEBUG: pool", kDebug}}));

  // Level 7 has no name of its own and falls back to the INFO prefix, but in the normal colour,
  // which keeps it apart from a real level 2 line.
  const RecentLogLines others = recent_with({{4, "trace"}, {7, "odd level"}});
  const std::vector<Line> more = detailed(FrameReadout{}, nullptr, no_errors(), others);
  EXPECT_EQ(std::vector<Line>(more.begin() + 7, more.end()),
            (std::vector<Line>{{"TRACE: trace", kSecondary}, {"INFO: odd level", kNormal}}));

  // A long line takes two lines of the wrap width; the rest is dropped.
  const RecentLogLines long_line = recent_with({{2, std::string(200, 'y')}});
  const std::vector<Line> wrapped =
      detailed(FrameReadout{}, nullptr, no_errors(), long_line, nullptr, 40);
  ASSERT_EQ(wrapped.size(), 9u);
  // The prefix counts towards the width: "INFO: " takes 6 of the 40 columns and leaves 34 for the
  // text. The second line has no prefix and holds 40.
  EXPECT_EQ(wrapped[7], (Line{"INFO: " + std::string(34, 'y'), kInfo}));
  EXPECT_EQ(wrapped[8], (Line{std::string(40, 'y'), kInfo}));
}

TEST(OverlayDetailedLayout, UnterminatedSnapshotTextStopsAtTheRecord) {
  ErrorLogCounters errors = errors_with(1, 1, 1, false, "");
  // Overwrites the terminator that errors_with left, so the text has no zero byte inside its
  // array. The composer has to stop at the array's size; searching for a terminator would run on
  // into the fields that follow.
  std::memset(errors.last_error_text, 'z', sizeof errors.last_error_text);
  RecentLogLines recent = recent_with({{1, ""}});
  std::memset(recent.lines[0].text, 'w', sizeof recent.lines[0].text);
  const std::vector<Line> lines = detailed(FrameReadout{}, nullptr, errors, recent, nullptr, 80);
  // Two lines of 80 hold 160 characters; less the 17 of the prefix, 143 are left for the text. The
  // log line below works the same way: 80 less the 7 of "ERROR: " is 73.
  EXPECT_EQ(lines[7].text + lines[8].text, "LAST PATTERN X1: " + std::string(143, 'z'));
  EXPECT_EQ(lines[9].text, "ERROR: " + std::string(73, 'w'));
}

// The whole overlay as text, through its triangles.
DecodedOverlay compose(uint32_t width, uint32_t height, const OverlayCounters& counters,
                       const ErrorLogCounters& errors, const FrameReadout* frame,
                       const RecentLogLines* recent = nullptr,
                       const MemoryReadout* memory = nullptr, const char* label = "VULKAN") {
  std::vector<OverlayVertex> vertices;
  compose_overlay_text(vertices, width, height, counters, errors, frame, recent, memory, label);
  DecodedOverlay decoded = decode_overlay(vertices);
  // Runs for every test that goes through this helper. It is an EXPECT because the ASSERT macros
  // return without a value and cannot be used in a function that returns one.
  EXPECT_TRUE(decoded.well_formed);
  return decoded;
}

TEST(OverlayCompactLayout, CountersAndRateLine) {
  OverlayCounters counters;
  counters.frame = 42;
  counters.draws = 7;
  // 5119 bytes, one short of 5 KB. The expected "4 KB" shows that the remainder is dropped, not
  // rounded.
  counters.upload_bytes = 4096 + 1023;
  counters.render_valid = 1;
  counters.render_fps = 60.0;
  counters.render_frame_ms = 16.666;
  // The null frame pointer selects the compact layout, where the rate line is filled from the
  // render figures of the counters.
  EXPECT_EQ(as_lines(compose(960, 540, counters, no_errors(), nullptr)),
            (std::vector<Line>{{"VORLA / VULKAN", kTitle},
                               {"FRAME 42  DRAWS 7", kNormal},
                               {"UPLOAD 4 KB", kNormal},
                               {"FPS 60.0 / FRAME 16.67 MS", kNormal}}));

  counters.render_valid = 0;
  EXPECT_EQ(as_lines(compose(960, 540, counters, no_errors(), nullptr))[3],
            (Line{"FPS N/A / FRAME N/A", kNormal}));

  // render_valid is still 0 from the step above, so the render line shows N/A. Two telemetry lines
  // in place of one rate line make five in all.
  counters.has_render_lines = 1;
  const std::vector<Line> telemetry = as_lines(compose(960, 540, counters, no_errors(), nullptr));
  ASSERT_EQ(telemetry.size(), 5u);
  EXPECT_EQ(telemetry[3].text, "RENDER N/A FPS N/A MS / SUBMIT N/A");
  EXPECT_EQ(telemetry[4].text, "DISPLAY N/A (NO DRIVER TIMING) / MODE N/A");
}

TEST(OverlayCompactLayout, ErrorTextIsCutIntoColumnsUntilTheLineLimit) {
  const std::string text = std::string(30, 'A') + std::string(30, 'B') + std::string(30, 'C') +
                           std::string(10, 'D');
  const ErrorLogCounters errors = errors_with(3, 2, 1, false, text);
  // (200 - 16) / 6 = 30 columns; 8 lines at most.
  const std::vector<Line> lines = as_lines(compose(200, 400, OverlayCounters{}, errors, nullptr));
  // Four ordinary lines and the error heading use five of the eight, which leaves room for three
  // pieces. A different letter per piece shows where each cut falls and that the ten D's are the
  // part left out.
  EXPECT_EQ(std::vector<Line>(lines.begin() + 4, lines.end()),
            (std::vector<Line>{{"ERROR EVENTS 3 / PATTERNS 2", kCompactError},
                               {std::string(30, 'A'), kCompactError},
                               {std::string(30, 'B'), kCompactError},
                               {std::string(30, 'C'), kCompactError}}));

  // With the two telemetry lines the limit is nine, which the fourth piece
  // still misses; a short back buffer cuts sooner: (80 - 16) / 9 = 7.
  OverlayCounters telemetry;
  telemetry.has_render_lines = 1;
  // Five ordinary lines, the heading and three pieces make nine, so the raised limit is used up by
  // the extra telemetry line and the D's are still dropped. At a height of 80, seven lines leave
  // room for a single piece.
  EXPECT_EQ(compose(200, 400, telemetry, errors, nullptr).lines.size(), 9u);
  EXPECT_EQ(compose(200, 80, telemetry, errors, nullptr).lines.size(), 7u);
}

TEST(OverlayCompose, LongLinesAreCutToTheColumnCount) {
  // (100 - 16) / 6 = 14 columns.
  const DecodedOverlay decoded = compose(100, 300, OverlayCounters{}, no_errors(), nullptr,
                                         nullptr, nullptr, "A LONG LABEL TEXT");
  ASSERT_FALSE(decoded.lines.empty());
  EXPECT_EQ(decoded.lines[0].text, "VORLA / A LONG");
  // The panel follows the cut text, not the full label: 8 + 6 x 14 is 92, which ends at 96 when it
  // starts at 4 and so stays inside the 100-pixel buffer.
  EXPECT_FLOAT_EQ(decoded.panel.width, 8 + 6 * 14);
}

TEST(OverlayCompose, ScaleAndSizeLimitsFollowTheBackBuffer) {
  struct Case {
    uint32_t width, height;
    bool detailed;
    int scale;  // 0: nothing drawn
  };
  // Either side below 64 suppresses the overlay in both layouts. For the same buffer the detailed
  // layout is drawn at half the compact scale, as at 1920 x 1080 with 1 against 2. The compact
  // scale stops at 4 even for 7680 x 4320, and a width of 640 does not hold the detailed layout
  // back from scale 2.
  const Case cases[] = {
      {63, 600, false, 0},    {600, 63, false, 0},   {63, 600, true, 0},
      {600, 63, true, 0},     {64, 64, false, 1},    {1920, 1080, false, 2},
      {1920, 1080, true, 1},  {3840, 2160, false, 4}, {3840, 2160, true, 2},
      {7680, 4320, false, 4}, {640, 1440, true, 2},
  };
  const FrameReadout frame;
  for (const Case& c : cases) {
    std::vector<OverlayVertex> vertices;
    compose_overlay_text(vertices, c.width, c.height, OverlayCounters{}, no_errors(),
                         c.detailed ? &frame : nullptr, nullptr, nullptr, "VULKAN");
    if (c.scale == 0) {
      // Nothing at all may be emitted, not even the background panel.
      EXPECT_TRUE(vertices.empty()) << c.width << "x" << c.height;
      continue;
    }
    const DecodedOverlay decoded = decode_overlay(vertices);
    EXPECT_EQ(decoded.scale, c.scale) << c.width << "x" << c.height << " " << c.detailed;
    // Narrow buffers cut the title at their column count.
    const std::string title = c.detailed ? "VORLA / VULKAN DEBUG" : "VORLA / VULKAN";
    ASSERT_FALSE(decoded.lines.empty());
    // Needed beside the next check, because an empty string is a prefix of every title and would
    // pass it.
    EXPECT_FALSE(decoded.lines[0].text.empty());
    // rfind with position 0 can match at the start alone, so this is a prefix test. At 64 pixels
    // wide, (64 - 16) / 6 = 8 columns are left of the title.
    EXPECT_EQ(title.rfind(decoded.lines[0].text, 0), 0u) << decoded.lines[0].text;
  }
}

TEST(OverlayCompose, DetailedLayoutStopsAtItsLineLimitAndTheBackBufferHeight) {
  const FrameReadout frame;
  OverlayCounters counters;
  counters.has_render_lines = 1;
  // Texts of 200 characters fill both lines that an entry may take, which brings the line count to
  // its highest for the parts shown.
  const ErrorLogCounters errors = errors_with(1, 1, 1, false, std::string(200, 'e'));
  const RecentLogLines recent = recent_with(
      {{1, std::string(200, 'a')}, {2, std::string(200, 'b')}, {3, std::string(200, 'c')}});
  const MemoryReadout memory = plentiful_memory();
  // 1280 x 720: 64 columns. Title, two telemetry lines, CPU, three drops,
  // errors with two pattern lines, three log entries of two lines: 16.
  const DecodedOverlay plain = compose(1280, 720, counters, errors, &frame, &recent);
  // The 64 columns are a cap of their own: by width alone (1280 - 16) / 6 = 210 would fit, and
  // then each text would need fewer lines.
  ASSERT_EQ(plain.lines.size(), 16u);
  EXPECT_EQ(plain.lines[15].text, std::string(64, 'C'));
  // The five memory lines make 21.
  const DecodedOverlay with_memory =
      compose(1280, 720, counters, errors, &frame, &recent, &memory, "NATIVE D3D8");
  ASSERT_EQ(with_memory.lines.size(), 21u);
  EXPECT_EQ(with_memory.lines[0].text, "VORLA / NATIVE D3D8 DEBUG");
  // Index 7 because the title, two telemetry lines, CPU and three drops come first.
  EXPECT_EQ(with_memory.lines[7].text, "RAM WORKING SET 512 / PRIVATE COMMIT 300 MIB");
  EXPECT_EQ(with_memory.lines[19].text, "DEBUG: " + std::string(57, 'C'));
  EXPECT_EQ(with_memory.lines[20].text, std::string(64, 'C'));
  // (196 - 16) / 9 = 20 lines fit.
  const DecodedOverlay short_buffer = compose(1280, 196, counters, errors, &frame, &recent, &memory);
  // Same input as the 21 lines above, so the lost line is due to the height. The cut falls inside
  // the last log entry: its first line is kept and its second is not.
  ASSERT_EQ(short_buffer.lines.size(), 20u);
  EXPECT_EQ(short_buffer.lines[19].text, "DEBUG: " + std::string(57, 'C'));
}

TEST(OverlayRasteriser, PanelFirstThenOneRectanglePerRunOfPixels) {
  std::vector<OverlayVertex> vertices;
  // 960 wide: compact scale 1. The title is "VORLA / M".
  compose_overlay_text(vertices, 960, 540, OverlayCounters{}, no_errors(), nullptr, nullptr,
                       nullptr, "M");
  ASSERT_GE(vertices.size(), 6u);
  // Panel at (4, 4), 8 + 6 x 19 wide ("FPS N/A / FRAME N/A" is longest), 8 + 9 x 4 high.
  const float x0 = 3.5f, y0 = 3.5f, x1 = 4 + 8 + 6 * 19 - 0.5f, y1 = 4 + 8 + 9 * 4 - 0.5f;
  // Two triangles that share the diagonal from top left to bottom right. In this order vertex 0 is
  // the top left corner and vertex 2 the bottom right, which the glyph checks below rely on.
  const OverlayVertex panel[6] = {{x0, y0, 0, 1, kPanel}, {x1, y0, 0, 1, kPanel},
                                  {x1, y1, 0, 1, kPanel}, {x0, y0, 0, 1, kPanel},
                                  {x1, y1, 0, 1, kPanel}, {x0, y1, 0, 1, kPanel}};
  // Exact comparison is sound here, since the coordinates are halves such as 125.5 and 47.5 and
  // floats hold those exactly. The half pixel puts the edges between pixels where pixel centres
  // lie on whole coordinates, as in Direct3D 8.
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(vertices[i].x, panel[i].x) << i;
    EXPECT_EQ(vertices[i].y, panel[i].y) << i;
    EXPECT_EQ(vertices[i].z, 0.0f);
    EXPECT_EQ(vertices[i].rhw, 1.0f);
    EXPECT_EQ(vertices[i].color, kPanel);
  }
  // "V" at cell (8, 8): two runs on rows 0 to 5, one on row 6.
  struct Rect {
    float x, y, width;
  };
  // Rows 0 to 4 have pixels in columns 0 and 4, row 5 in columns 1 and 3, and row 6 in column 2.
  // The order matters: the loop expects runs from top to bottom and, within a row, from left to
  // right.
  const Rect v_runs[] = {{8, 8, 1},  {12, 8, 1},  {8, 9, 1},  {12, 9, 1},  {8, 10, 1},
                         {12, 10, 1}, {8, 11, 1}, {12, 11, 1}, {8, 12, 1}, {12, 12, 1},
                         {9, 13, 1},  {11, 13, 1}, {10, 14, 1}};
  // Skips the panel's six vertices. The panel has to come first so that the glyphs are drawn over
  // it.
  size_t at = 6;
  for (const Rect& run : v_runs) {
    ASSERT_LT(at + 2, vertices.size());
    EXPECT_EQ(vertices[at].x, run.x - 0.5f);
    EXPECT_EQ(vertices[at].y, run.y - 0.5f);
    // The run's bottom right corner. The bottom edge is one pixel down because a run covers one
    // font row and the scale is 1.
    EXPECT_EQ(vertices[at + 2].x, run.x + run.width - 0.5f);
    EXPECT_EQ(vertices[at + 2].y, run.y + 1 - 0.5f);
    EXPECT_EQ(vertices[at].color, kTitle);
    at += 6;
  }
  // The next glyph, "O", starts six pixels on: its first run spans columns 1 to 3.
  EXPECT_EQ(vertices[at].x, 14 + 1 - 0.5f);
  // Columns 1 to 3 form one rectangle of width 3, so its right edge is at 14 + 4; three separate
  // pixels would put it at 14 + 2.
  EXPECT_EQ(vertices[at + 2].x, 14 + 4 - 0.5f);
  // "M" (cell 8 of the title): its second row 11011 is two runs of two.
  const DecodedOverlay decoded = decode_overlay(vertices);
  EXPECT_EQ(decoded.lines[0].text, "VORLA / M");
}

TEST(OverlayRasteriser, ScaledRunsCoverWholeBlocks) {
  std::vector<OverlayVertex> vertices;
  compose_overlay_text(vertices, 3840, 2160, OverlayCounters{}, no_errors(), nullptr, nullptr,
                       nullptr, "X");
  // Six vertices of the panel and six of the first run, enough for the indices read below.
  ASSERT_GE(vertices.size(), 12u);
  // Scale 4: the panel at (16, 16), "V" row 0 column 0 a 4 x 4 block at (32, 32).
  EXPECT_EQ(vertices[0].x, 15.5f);
  // The cell offset is scaled but the half-pixel shift is not: 4 x 8 = 32, less 0.5. The far
  // corner, vertex 6 + 2, lies one block further on at 32 + 4 - 0.5 = 35.5.
  EXPECT_EQ(vertices[6].x, 31.5f);
  EXPECT_EQ(vertices[6].y, 31.5f);
  EXPECT_EQ(vertices[8].x, 35.5f);
  EXPECT_EQ(vertices[8].y, 35.5f);
}

TEST(OverlayFont, GlyphRowsAsDrawn) {
  struct Case {
    char character;
    OverlayGlyph rows;
  };
  // Seven rows from top to bottom, five bits each, with the highest bit as the left column. The
  // backslash shows it: it starts at 0b10000 in the top left and ends at 0b00001 in the bottom
  // right.
  const Case cases[] = {
      {'0', {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110}},
      {'W', {0b10001, 0b10001, 0b10001, 0b10101, 0b10101, 0b11011, 0b10001}},
      {'%', {0b11001, 0b11001, 0b00010, 0b00100, 0b01000, 0b10011, 0b10011}},
      {'\\', {0b10000, 0b01000, 0b01000, 0b00100, 0b00010, 0b00010, 0b00001}},
      {' ', {0, 0, 0, 0, 0, 0, 0}},
      {'_', {0, 0, 0, 0, 0, 0, 0b11111}},
  };
  for (const Case& c : cases) EXPECT_EQ(overlay_glyph_bits(c.character), c.rows) << c.character;
}

TEST(OverlayFont, LowerCaseIsDrawnInCapitalsAndTheRestAsQuestionMarks) {
  for (char c = 'a'; c <= 'z'; ++c) {
    // The arithmetic is done in int, hence the cast back to char; 'q' - 'a' + 'A' gives 'Q'.
    EXPECT_EQ(overlay_glyph_bits(c), overlay_glyph_bits(static_cast<char>(c - 'a' + 'A'))) << c;
  }
  const OverlayGlyph question = overlay_glyph_bits('?');
  EXPECT_EQ(question, (OverlayGlyph{0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0, 0b00100}));
  // Held as int because the codes from 0x80 up do not fit a signed char. Where char is signed the
  // cast makes them negative, so the lookup must cope with negative values as well as with 0.
  for (const int code : {int{'{'}, int{'}'}, int{'~'}, int{'@'}, int{'"'}, int{'\n'}, 0, 0x80, 0xC4, 0xFF}) {
    EXPECT_EQ(overlay_glyph_bits(static_cast<char>(code)), question) << code;
  }
  // Every glyph the font has is distinct, so the text reads back unambiguously.
  const std::string listed = " !#%()+,-./0123456789:<=>?ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]_";
  // Starting j after i compares each pair once and no glyph with itself. Since '?' is in the list,
  // this also shows that no other listed character falls back to the question mark.
  for (size_t i = 0; i < listed.size(); ++i) {
    for (size_t j = i + 1; j < listed.size(); ++j) {
      EXPECT_NE(overlay_glyph_bits(listed[i]), overlay_glyph_bits(listed[j]))
          << listed[i] << listed[j];
    }
  }
}

TEST(OverlayCompose, LowerCaseAndUnknownCharactersReadBackAsDrawn) {
  const DecodedOverlay decoded =
      compose(960, 540, OverlayCounters{}, no_errors(), nullptr, nullptr, nullptr, "vk{\xC4}");
  // The three question marks stand for '{', the byte 0xC4 and '}'. The closing brace ends the
  // hexadecimal escape, because it is not a hexadecimal digit.
  EXPECT_EQ(decoded.lines[0].text, "VORLA / VK???");
}

}  // namespace
}  // namespace vorla
