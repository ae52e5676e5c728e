// The baked text layer of an entry with the embedded faces: the refusals of
// run preparation and a real entry.

#include "runtime/artwork/text/render_artwork_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "tests/artwork/shown_over.h"
#include "tests/support/reference_pictures.h"

namespace vorla::artwork {
namespace {

// The colour is fully opaque, and EntryOfThreeRunsDrawsItsLayer counts pixels of exactly this
// value, so the two must change together. The code page keeps its default.
ArtworkTextRun run(std::string text, const char* role, ArtworkRect rect, int32_t alignment, int32_t decoration) {
  ArtworkTextRun r;
  r.text = std::move(text);
  r.font_role = role;
  r.rect = rect;
  r.alignment = alignment;
  r.decoration = decoration;
  r.color = 0xFFE0C080;
  return r;
}

// The layer over a slate backdrop that shows the colour, the outline and the
// shadow apart. The glyphs come from the system's font rasteriser, whose
// antialiasing may shift by a level on a few edge pixels between versions.
::testing::AssertionResult layer_matches(const ArtworkTextLayer& layer, uint32_t width, uint32_t height,
                                         const std::string& reference) {
  return vorla::testing::matches_reference_picture(
      test::shown_over(layer.pixels, layer.width, layer.origin_x, layer.origin_y, width, height, 0xFF405468),
      "artwork_references", reference, {8, 0.002});
}

// Inside the part of the nominal canvas that a 16:9 output shows (its sides
// are cropped), so the whole entry is in the picture.
std::vector<ArtworkTextRun> three_runs() {
  // Each run has its own role, alignment and decoration, so one entry covers three of each. At
  // 16:9 the 576-high canvas shows 1024 of its 2048 units, from 512 to 1536, and the rectangles
  // lie between 540 and 1500.
  return {run("MAX PAYNE 2", "brand", {540, 60, 1000, 200}, kAlignLeft, 2),
          run("Press any key\nto continue", "help", {700, 300, 1350, 450}, kAlignCenter, 1),
          run("Chapter one", "caption", {1100, 470, 1500, 560}, kAlignRight, 0)};
}

// Each row spoils one thing in a set that is otherwise accepted, so the message names that fault
// and the zero-based index of its run.
TEST(RenderArtworkText, PreparationRefusesRunsWithTheirIndex) {
  struct Row {
    const char* what;
    std::function<void(std::vector<ArtworkTextRun>&)> change;
    std::string message;
  };
  // Several values sit just past a limit, such as 2048.5 on a canvas 2048 wide. The 129 short runs
  // hold under 2 KB of text, so their number is refused and not their bytes, and that message
  // carries no index.
  const std::vector<Row> table = {
      {"role", [](auto& runs) { runs[1].font_role = "title"; }, "run 1: unsupported embedded font role"},
      {"code page 437", [](auto& runs) { runs[0].code_page = 437; }, "run 0: unsupported artwork text codepage"},
      {"non-finite", [](auto& runs) { runs[2].rect.left = NAN; }, "run 2: non-finite text rectangle"},
      {"empty rectangle", [](auto& runs) { runs[2].rect.right = runs[2].rect.left; },
       "run 2: text rectangle is outside nominal canvas or empty"},
      {"past the canvas", [](auto& runs) { runs[0].rect.right = 2048.5f; },
       "run 0: text rectangle is outside nominal canvas or empty"},
      {"alignment 3", [](auto& runs) { runs[1].alignment = 3; }, "run 1: unsupported text alignment"},
      {"decoration 3", [](auto& runs) { runs[1].decoration = 3; }, "run 1: unsupported text decoration"},
      {"16385th byte",
       [](auto& runs) {
         // Four runs of 4096 bytes make 16384, which still fits; the single byte of the fifth run
         // is one too many, hence index 4.
         runs.assign(4, run(std::string(4096, 'A'), "brand", {0, 0, 2048, 576}, 0, 0));
         runs.push_back(run("A", "brand", {0, 0, 10, 10}, 0, 0));
       },
       "run 4: entry exceeds text byte budget"},
      {"lone CR", [](auto& runs) { runs[2].text = "a\rb"; }, "run 2: lone carriage return in text"},
      {"129 runs", [](auto& runs) { runs.resize(129, runs[0]); }, "too many artwork text runs"},
  };
  for (const Row& row : table) {
    SCOPED_TRACE(row.what);
    std::vector<ArtworkTextRun> runs = three_runs();
    row.change(runs);
    ArtworkTextLayer layer;
    std::string error;
    EXPECT_FALSE(render_artwork_text(runs.data(), runs.size(), 1920, 1080, layer, error));
    EXPECT_EQ(error, row.message);
    // A refusal must leave the layer empty as well as set the error.
    EXPECT_EQ(layer.width, 0u);
  }
  const std::vector<ArtworkTextRun> runs = three_runs();
  // The runs are valid here, so the size alone is at fault: a side of 8193, a zero width, and 4097
  // x 4097 = 16785409 pixels, just above 4096 x 4096 = 16777216.
  for (const auto& [width, height] : std::vector<std::pair<uint32_t, uint32_t>>{{8193, 100}, {0, 10}, {4097, 4097}}) {
    ArtworkTextLayer layer;
    std::string error;
    EXPECT_FALSE(render_artwork_text(runs.data(), runs.size(), width, height, layer, error));
    EXPECT_EQ(error, "output dimensions exceed artwork text budget");
  }
}

TEST(RenderArtworkText, EntryOfThreeRunsDrawsItsLayer) {
  const std::vector<ArtworkTextRun> runs = three_runs();
  for (const auto& [width, height] : std::vector<std::pair<uint32_t, uint32_t>>{{1920, 1080}, {1024, 512}}) {
    SCOPED_TRACE(width);
    ArtworkTextLayer layer;
    std::string error;
    ASSERT_TRUE(render_artwork_text(runs.data(), runs.size(), width, height, layer, error)) << error;
    // An empty layer would pass the two bounds checks below without showing anything.
    ASSERT_GT(layer.width, 0u);
    EXPECT_LE(layer.origin_x + layer.width, width);
    EXPECT_LE(layer.origin_y + layer.height, height);
    size_t coloured = 0;
    size_t dark = 0;
    for (const uint32_t pixel : layer.pixels) {
      // Counts the solid inside of the glyphs: full alpha and the exact run colour, which leaves
      // out antialiased edges. Black is counted at any alpha above zero, since a shadow may be
      // translucent.
      if ((pixel >> 24) == 0xFF && (pixel & 0xFFFFFF) == 0xE0C080) ++coloured;
      if ((pixel >> 24) != 0 && (pixel & 0xFFFFFF) == 0) ++dark;
    }
    EXPECT_GT(coloured, 100u);
    EXPECT_GT(dark, 100u);  // the shadow and the outline
    // The size is part of the picture's name, as in three_runs_1024x512, so each output has its
    // own reference.
    EXPECT_TRUE(layer_matches(layer, width, height, "three_runs_" + std::to_string(width) + "x" + std::to_string(height)));
  }
}

TEST(RenderArtworkText, RussianRunInItsCodePage) {
  std::vector<ArtworkTextRun> runs = {
      run("\xD0\x97\xD0\xB0\xD0\xB3\xD1\x80\xD1\x83\xD0\xB7\xD0\xBA\xD0\xB0 \xE2\x82\xAC", "help",
          {600, 400, 1450, 520}, kAlignCenter, 1)};
  // The helper does not set a code page, so it is set here to 1251, the Windows Cyrillic one. The
  // refusal table shows that 437 is turned down.
  runs[0].code_page = 1251;
  ArtworkTextLayer layer;
  std::string error;
  ASSERT_TRUE(render_artwork_text(runs.data(), runs.size(), 1920, 1080, layer, error)) << error;
  EXPECT_GT(layer.width, 0u);
  EXPECT_TRUE(layer_matches(layer, 1920, 1080, "russian_help_1920x1080"));
}

}  // namespace
}  // namespace vorla::artwork
