// Resource names of embedded fonts, and the face name read from a font file.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/artwork/fonts/embedded_font.h"

namespace vorla::artwork {
namespace {

TEST(FontNames, FamilyMapsToResourceName) {
  const struct {
    const wchar_t* family;
    const wchar_t* resource;
  } cases[] = {
      {L"ITCMachine-Medium", L"ITCMACHINE_MEDIUM"},
      {L"UniversLTCYR-59UltCond", L"UNIVERSLTCYR_59ULTCOND"},
      {L"UniversLTCYR-49LightUltCond", L"UNIVERSLTCYR_49LIGHTULTCOND"},
      {L"a-b-c", L"A_B_C"},
      {L"", L""},
      {L"\u00e9t\u00e9", L"\u00e9T\u00e9"},  // only ASCII letters change case
  };
  for (const auto& c : cases) EXPECT_EQ(embedded_font_resource_name(c.family), c.resource);
}

// A minimal sfnt: one 'name' table with the given records.
struct Name {
  uint16_t platform, encoding, language, id;
  std::u16string text;  // written as UTF-16BE, or as bytes for platform 1
};

std::vector<uint8_t> font_with_names(const std::vector<Name>& names) {
  std::vector<uint8_t> out;
  auto u16 = [&](uint16_t v) { out.push_back(v >> 8); out.push_back(v & 0xFF); };
  auto u32 = [&](uint32_t v) { u16(v >> 16); u16(v & 0xFFFF); };
  std::vector<uint8_t> strings;
  std::vector<std::pair<uint16_t, uint16_t>> spans;
  for (const Name& n : names) {
    const auto start = static_cast<uint16_t>(strings.size());
    for (char16_t c : n.text) {
      if (n.platform == 1) {
        strings.push_back(static_cast<uint8_t>(c));
      } else {
        strings.push_back(static_cast<uint8_t>(c >> 8));
        strings.push_back(static_cast<uint8_t>(c & 0xFF));
      }
    }
    spans.emplace_back(start, static_cast<uint16_t>(strings.size() - start));
  }
  const uint32_t table_offset = 12 + 16;
  const uint32_t table_length = static_cast<uint32_t>(6 + names.size() * 12 + strings.size());
  u32(0x00010000);
  u16(1);
  u16(16);
  u16(0);
  u16(0);
  out.insert(out.end(), {'n', 'a', 'm', 'e'});
  u32(0);
  u32(table_offset);
  u32(table_length);
  u16(0);
  u16(static_cast<uint16_t>(names.size()));
  u16(static_cast<uint16_t>(6 + names.size() * 12));
  for (size_t i = 0; i < names.size(); ++i) {
    u16(names[i].platform);
    u16(names[i].encoding);
    u16(names[i].language);
    u16(names[i].id);
    u16(spans[i].second);
    u16(spans[i].first);
  }
  out.insert(out.end(), strings.begin(), strings.end());
  return out;
}

std::wstring face_of(const std::vector<uint8_t>& font) {
  return embedded_font_face_name(font.data(), static_cast<uint32_t>(font.size()));
}

TEST(FontNames, FaceNameIsTheFullNameTheFileCarries) {
  EXPECT_EQ(face_of(font_with_names({{3, 1, 0x0409, 1, u"Family"},
                                     {3, 1, 0x0409, 4, u"Family Bold"}})),
            L"Family Bold");
  // The US English Windows record wins over another language and over Mac.
  EXPECT_EQ(face_of(font_with_names({{1, 0, 0, 4, u"Mac Name"},
                                     {3, 1, 0x0407, 4, u"Deutsch"},
                                     {3, 1, 0x0409, 4, u"English"}})),
            L"English");
  EXPECT_EQ(face_of(font_with_names({{1, 0, 0, 4, u"Mac Name"}, {3, 1, 0x0407, 4, u"Deutsch"}})),
            L"Deutsch");
  EXPECT_EQ(face_of(font_with_names({{1, 0, 0, 4, u"Mac Name"}})), L"Mac Name");
  // Cyrillic survives the UTF-16 decoding.
  EXPECT_EQ(face_of(font_with_names({{3, 1, 0x0419, 4, u"\u0428\u0440\u0438\u0444\u0442"}})),
            L"\u0428\u0440\u0438\u0444\u0442");
  // Without a full name the family name serves.
  EXPECT_EQ(face_of(font_with_names({{3, 1, 0x0409, 1, u"Only Family"}})), L"Only Family");
  // Records of other platforms or encodings are not guessed at.
  EXPECT_EQ(face_of(font_with_names({{0, 3, 0, 4, u"Unicode platform"}, {3, 0, 0x0409, 4, u"Symbol"}})),
            L"");
}

TEST(FontNames, DamagedFilesGiveNoName) {
  const std::vector<uint8_t> good = font_with_names({{3, 1, 0x0409, 4, u"Good Name"}});
  ASSERT_EQ(face_of(good), L"Good Name");
  EXPECT_EQ(embedded_font_face_name(nullptr, 100), L"");
  // Every truncation is refused without reading past the end.
  for (size_t length = 0; length < good.size(); ++length) {
    SCOPED_TRACE(length);
    EXPECT_EQ(face_of(std::vector<uint8_t>(good.begin(), good.begin() + length)), L"");
  }
  // A name record pointing far outside the table.
  std::vector<uint8_t> wild = good;
  wild[12 + 16 + 6 + 10] = 0xFF;
  wild[12 + 16 + 6 + 11] = 0xF0;
  EXPECT_EQ(face_of(wild), L"");
  // A table count that claims more records than the file holds.
  std::vector<uint8_t> many = good;
  many[4] = 0xFF;
  EXPECT_EQ(face_of(many), L"");
}

}  // namespace
}  // namespace vorla::artwork
