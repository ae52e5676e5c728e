// Glyph sets of the embedded faces, a file and an installed family through
// Wine's DirectWrite.

#include "runtime/artwork/fonts/font_faces.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>

#include "runtime/artwork/fonts/embedded_font.h"
#include "tests/artwork/scratch_log.h"
#include "tests/artwork/shown_over.h"
#include "tests/support/reference_pictures.h"
#include "tests/support/scratch.h"

namespace vorla::artwork {
namespace {

constexpr std::array<const wchar_t*, 3> kFamilies = {L"ITCMachine-Medium", L"UniversLTCYR-59UltCond",
                                                     L"UniversLTCYR-49LightUltCond"};

FontRasterRequest request(float cap_height, std::string_view filter, float outline = 0.0f) {
  FontRasterRequest r;
  r.cap_height = cap_height;
  r.outline_width = outline;
  r.filter = filter;
  return r;
}

// The set of an embedded family; fails the test with the reason.
bool embedded_set(const wchar_t* family, const FontRasterRequest& r, GlyphSet& glyphs, std::string& error) {
  const EmbeddedFontBytes bytes = load_embedded_font_resource(family);
  EXPECT_NE(bytes.data, nullptr);
  return create_embedded_font_face(bytes.data, bytes.size, r, glyphs, error);
}

// Rows of the raster that are at least half covered somewhere: the
// analysis pads its bounds with faint filter rows.
uint32_t ink_rows(const GlyphRaster& raster) {
  uint32_t rows = 0;
  for (uint32_t y = 0; y < raster.height; ++y) {
    bool ink = false;
    for (uint32_t x = 0; x < raster.width; ++x) ink = ink || (raster.pixels[y * raster.width + x] >> 24) >= 128;
    rows += ink ? 1 : 0;
  }
  return rows;
}

TEST(FontFaces, CapitalHeightComesOutAsRequestedForEveryEmbeddedFace) {
  for (size_t face = 0; face < kFamilies.size(); ++face) {
    SCOPED_TRACE(face);
    const wchar_t* family = kFamilies[face];
    GlyphSet glyphs;
    std::string error;
    ASSERT_TRUE(embedded_set(family, request(40.0f, "H"), glyphs, error)) << error;
    const GlyphRaster& h = glyphs['H'];
    ASSERT_TRUE(h.has_raster());
    // These faces declare no cap height: 'H' itself gives it.
    EXPECT_NEAR(static_cast<float>(ink_rows(h)), 40.0f, 1.0f);
    EXPECT_GT(h.advance, 0.0f);
  }
}

// A copy of a face's file whose OS/2 table is rewritten at version 2 with
// the given cap height (in design units). The table grows to 96 bytes, so
// the new one goes at the end of the file and the directory points there.
std::string with_declared_cap_height(const EmbeddedFontBytes& face, uint16_t cap_height) {
  std::string file(static_cast<const char*>(face.data), face.size);
  const auto word = [&file](size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(file[at]) << 8 | static_cast<uint8_t>(file[at + 1]));
  };
  const auto long_word = [&](size_t at) { return uint32_t{word(at)} << 16 | word(at + 2); };
  const auto put_word = [&file](size_t at, uint32_t value) {
    file[at] = static_cast<char>(value >> 8);
    file[at + 1] = static_cast<char>(value);
  };
  const auto put_long_word = [&](size_t at, uint32_t value) {
    put_word(at, value >> 16);
    put_word(at + 2, value & 0xFFFF);
  };
  const uint16_t tables = word(4);
  for (size_t record = 12; record < 12 + 16u * tables; record += 16) {
    if (file.compare(record, 4, "OS/2") != 0) continue;
    std::string table = file.substr(long_word(record + 8), long_word(record + 12));
    table.resize(96, '\0');
    file.resize((file.size() + 3) & ~size_t{3}, '\0');
    put_long_word(record + 8, static_cast<uint32_t>(file.size()));
    put_long_word(record + 12, static_cast<uint32_t>(table.size()));
    file += table;
    put_word(long_word(record + 8), 2);
    put_word(long_word(record + 8) + 88, cap_height);
    return file;
  }
  ADD_FAILURE() << "no OS/2 table";
  return file;
}

TEST(FontFaces, AFaceThatDeclaresItsCapHeightIsSizedByIt) {
  const EmbeddedFontBytes face = load_embedded_font_resource(kFamilies[1]);
  ASSERT_NE(face.data, nullptr);
  // Declared twice as tall, capitals come out half as tall, whatever 'H'
  // measures; neither comes out at the 40 rows that 'H' itself gives.
  GlyphSet glyphs[2];
  for (const uint16_t declared : {1000, 2000}) {
    SCOPED_TRACE(declared);
    const std::string file = with_declared_cap_height(face, declared);
    std::string error;
    ASSERT_TRUE(create_embedded_font_face(file.data(), static_cast<uint32_t>(file.size()), request(40.0f, "H"),
                                          glyphs[declared / 1000 - 1], error))
        << error;
    EXPECT_GT(std::abs(static_cast<float>(ink_rows(glyphs[declared / 1000 - 1]['H'])) - 40.0f), 5.0f);
  }
  EXPECT_NEAR(static_cast<float>(ink_rows(glyphs[0]['H'])), 2.0f * static_cast<float>(ink_rows(glyphs[1]['H'])), 2.0f);
  EXPECT_FLOAT_EQ(glyphs[0]['H'].advance, 2.0f * glyphs[1]['H'].advance);
}

// Before Windows 10 version 1703 DirectWrite has no in-memory font loader:
// every embedded face is refused with the usual reason, and why is said once.
TEST(FontFaces, WithoutTheInMemoryLoaderEmbeddedFacesAreRefusedAndTheReasonIsLoggedOnce) {
  test::ScratchLog log;
  hide_in_memory_font_loader_for_testing(true);
  struct Restore {
    ~Restore() { hide_in_memory_font_loader_for_testing(false); }
  } restore;
  for (const wchar_t* family : kFamilies) {
    GlyphSet glyphs;
    std::string error;
    EXPECT_FALSE(embedded_set(family, request(20.0f, "A"), glyphs, error));
    EXPECT_EQ(error, "embedded font cannot be opened or analyzed");
  }
  EXPECT_EQ(log.count("[INFO] Embedded fonts unavailable: DirectWrite has no in-memory font loader (IDWriteFactory5, "
                      "Windows 10 version 1703 or later)"),
            1u)
      << log.text();
}

TEST(FontFaces, RasterSizesOutsideTheirRangesAreRefused) {
  struct Row {
    float cap_height;
    float outline;
    bool accepted;
  };
  const std::vector<Row> table = {{0.5f, 0.0f, false}, {513.0f, 0.0f, false}, {40.0f, -0.1f, false},
                                  {40.0f, 16.5f, false}, {NAN, 0.0f, false},   {1.0f, 0.0f, true},
                                  {512.0f, 0.0f, true},  {40.0f, 0.0f, true},  {40.0f, 16.0f, true}};
  for (const Row& row : table) {
    GlyphSet glyphs;
    std::string error;
    const bool made = embedded_set(kFamilies[0], request(row.cap_height, "I", row.outline), glyphs, error);
    EXPECT_EQ(made, row.accepted) << row.cap_height << " / " << row.outline << ": " << error;
    if (!row.accepted) {
      EXPECT_EQ(error, "invalid raster size");
    }
  }
}

TEST(FontFaces, SetHoldsOnlyPrintableFilteredCharacters) {
  GlyphSet glyphs;
  std::string error;
  ASSERT_TRUE(embedded_set(kFamilies[1], request(24.0f, ""), glyphs, error)) << error;
  EXPECT_GT(glyphs[' '].advance, 0.0f);
  EXPECT_FALSE(glyphs[' '].has_raster());
  for (const uint32_t code : {0x00u, 0x09u, 0x1Fu, 0x7Fu, 0xA0u}) {
    EXPECT_EQ(glyphs[code].advance, 0.0f) << code;
    EXPECT_FALSE(glyphs[code].has_raster()) << code;
  }
  ASSERT_TRUE(embedded_set(kFamilies[1], request(24.0f, "abc"), glyphs, error)) << error;
  for (uint32_t code = 0; code < kGlyphSetSize; ++code) {
    const bool wanted = code >= 'a' && code <= 'c';
    EXPECT_EQ(glyphs[code].has_raster(), wanted) << code;
    if (!wanted) {
      EXPECT_EQ(glyphs[code].advance, 0.0f) << code;
    }
  }
  // 0x81 leads a double-byte character in code page 932: no single unit.
  FontRasterRequest japanese = request(24.0f, "\x81\x41");
  japanese.code_page = 932;
  ASSERT_TRUE(embedded_set(kFamilies[1], japanese, glyphs, error)) << error;
  EXPECT_EQ(glyphs[0x81].advance, 0.0f);
  EXPECT_GT(glyphs[0x41].advance, 0.0f);
}

TEST(FontFaces, KerningTablesScaleWithTheCapHeight) {
  const std::string letters = "AVTWYLoeay.,";
  const auto kerned = [&](float cap_height, bool kerning, GlyphSet& glyphs) {
    FontRasterRequest r = request(cap_height, letters);
    r.kerning = kerning;
    std::string error;
    ASSERT_TRUE(embedded_set(kFamilies[0], r, glyphs, error)) << error;
  };
  GlyphSet plain;
  kerned(40.0f, false, plain);
  for (const GlyphRaster& glyph : plain) EXPECT_TRUE(glyph.kerning.empty());
  GlyphSet small;
  GlyphSet large;
  kerned(40.0f, true, small);
  kerned(80.0f, true, large);
  int pairs = 0;
  for (uint32_t left = 0; left < kGlyphSetSize; ++left) {
    if (small[left].kerning.empty()) continue;
    ASSERT_EQ(small[left].kerning.size(), 256u);
    ASSERT_EQ(large[left].kerning.size(), 256u);
    for (uint32_t right = 0; right < kGlyphSetSize; ++right) {
      if (small[left].kerning[right] == 0.0f) continue;
      ++pairs;
      EXPECT_NE(letters.find(static_cast<char>(right)), std::string::npos);
      EXPECT_FLOAT_EQ(large[left].kerning[right], 2.0f * small[left].kerning[right]);
    }
  }
  EXPECT_GT(pairs, 0) << "the face kerns none of " << letters;
}

TEST(FontFaces, OutlineIsBlackAroundTheFill) {
  GlyphSet glyphs;
  std::string error;
  ASSERT_TRUE(embedded_set(kFamilies[0], request(40.0f, "I", 2.0f), glyphs, error)) << error;
  GlyphSet plain;
  ASSERT_TRUE(embedded_set(kFamilies[0], request(40.0f, "I"), plain, error)) << error;
  // The outline widens the raster by 2R on each axis.
  EXPECT_EQ(glyphs['I'].width, plain['I'].width + 4);
  EXPECT_EQ(glyphs['I'].height, plain['I'].height + 4);
  bool black = false;
  bool white = false;
  for (const uint32_t pixel : glyphs['I'].pixels) {
    black = black || pixel == 0xFF000000u;
    white = white || pixel == 0xFFFFFFFFu;
  }
  EXPECT_TRUE(black);
  EXPECT_TRUE(white);

  // A round and a diagonal letter show the outline's ring evenly around
  // every edge (the system's rasteriser may move a level on a few edges).
  GlyphSet outlined;
  ASSERT_TRUE(embedded_set(kFamilies[1], request(24.0f, "R", 1.5f), outlined, error)) << error;
  const GlyphRaster& r = outlined['R'];
  ASSERT_TRUE(r.has_raster());
  EXPECT_TRUE(vorla::testing::matches_reference_picture(
      test::shown_over(r.pixels, r.width, 2, 2, r.width + 4, r.height + 4, 0xFF808080), "artwork_references",
      "outlined_glyph_R", {8, 0.01}));
}

TEST(FontFaces, FacesThatCannotBeMadeGiveTheirReasons) {
  GlyphSet glyphs;
  std::string error;
  EXPECT_FALSE(create_font_face_from_file(L"", request(20.0f, "A"), glyphs, error));
  EXPECT_EQ(error, "empty font file");
  vorla::testing::ScratchFolder folder;
  vorla::testing::write_file(folder / "not-a-font.ttf", std::string(2048, 'x'));
  EXPECT_FALSE(create_font_face_from_file((folder / "not-a-font.ttf").wstring(), request(20.0f, "A"), glyphs, error));
  EXPECT_EQ(error, "font file cannot be opened or analyzed");
  const EmbeddedFontBytes bytes = load_embedded_font_resource(kFamilies[0]);
  EXPECT_FALSE(create_embedded_font_face(bytes.data, 0, request(20.0f, "A"), glyphs, error));
  EXPECT_EQ(error, "embedded font cannot be opened or analyzed");
  EXPECT_FALSE(create_system_font_face(L"", request(20.0f, "A"), glyphs, error));
  EXPECT_EQ(error, "empty system font family");
  EXPECT_FALSE(create_system_font_face(L"No Such Family Anywhere", request(20.0f, "A"), glyphs, error));
  EXPECT_EQ(error, "system font family unavailable");
}

TEST(FontFaces, InstalledFamilyAndFontFileRasterise) {
  GlyphSet glyphs;
  std::string error;
  // Wine's system collection holds the fonts of the machine's font
  // configuration; the build itself needs DejaVu (its embedded substitutes).
  ASSERT_TRUE(create_system_font_face(L"DejaVu Sans", request(20.0f, "A"), glyphs, error)) << error;
  EXPECT_TRUE(glyphs['A'].has_raster());
  EXPECT_NEAR(static_cast<float>(ink_rows(glyphs['A'])), 20.0f, 1.0f);
  const EmbeddedFontBytes bytes = load_embedded_font_resource(kFamilies[2]);
  vorla::testing::ScratchFolder folder;
  vorla::testing::write_file(folder / "face.ttf",
                             std::string(static_cast<const char*>(bytes.data), bytes.size));
  ASSERT_TRUE(create_font_face_from_file((folder / "face.ttf").wstring(), request(20.0f, "A"), glyphs, error))
      << error;
  EXPECT_NEAR(static_cast<float>(ink_rows(glyphs['A'])), 20.0f, 1.0f);
}

}  // namespace
}  // namespace vorla::artwork
