// Fonts embedded in the module that holds the loader: the test program
// carries the same three resources as the runtime.

#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "runtime/artwork/fonts/embedded_font.h"

namespace vorla::artwork {
namespace {

TEST(EmbeddedFont, EachNamedTypefaceIsEmbeddedWithAFaceName) {
  for (const wchar_t* family :
       {L"ITCMachine-Medium", L"UniversLTCYR-59UltCond", L"UniversLTCYR-49LightUltCond",
        L"itcmachine-medium"}) {
    SCOPED_TRACE(testing::Message() << std::wstring(family).size());
    const EmbeddedFontBytes font = load_embedded_font_resource(family);
    ASSERT_NE(font.data, nullptr);
    EXPECT_GT(font.size, 10000u);
    // A TrueType file: version 1.0 in the first four bytes.
    EXPECT_EQ(memcmp(font.data, "\x00\x01\x00\x00", 4), 0);
    EXPECT_FALSE(embedded_font_face_name(font.data, font.size).empty());
  }
}

TEST(EmbeddedFont, UnknownFamilyGivesNothing) {
  for (const wchar_t* family : {L"Impact", L"", L"ITCMachine Medium"}) {
    const EmbeddedFontBytes font = load_embedded_font_resource(family);
    EXPECT_EQ(font.data, nullptr);
    EXPECT_EQ(font.size, 0u);
  }
}

TEST(EmbeddedFont, GdiSelectsThePrivateFontByItsOwnFaceName) {
  const EmbeddedFontBytes font = load_embedded_font_resource(L"ITCMachine-Medium");
  ASSERT_NE(font.data, nullptr);
  DWORD installed = 0;
  HANDLE added = AddFontMemResourceEx(const_cast<void*>(font.data), font.size, nullptr, &installed);
  ASSERT_NE(added, nullptr);
  EXPECT_EQ(installed, 1u);
  const std::wstring face = embedded_font_face_name(font.data, font.size);
  ASSERT_LT(face.size(), static_cast<size_t>(LF_FACESIZE));

  LOGFONTW request{};
  request.lfHeight = -29;
  request.lfWeight = FW_NORMAL;
  request.lfCharSet = DEFAULT_CHARSET;
  lstrcpynW(request.lfFaceName, face.c_str(), LF_FACESIZE);
  HFONT created = CreateFontIndirectW(&request);
  ASSERT_NE(created, nullptr);
  HDC dc = CreateCompatibleDC(nullptr);
  const HGDIOBJ previous = SelectObject(dc, created);
  TEXTMETRICW metrics{};
  GetTextMetricsW(dc, &metrics);
  wchar_t selected[LF_FACESIZE] = {};
  GetTextFaceW(dc, LF_FACESIZE, selected);
  SelectObject(dc, previous);
  DeleteDC(dc);
  DeleteObject(created);
  RemoveFontMemResourceEx(added);
  // The substitute is the bold cut: what GDI chose must be that face, not a
  // regular cut of the same family.
  EXPECT_GE(metrics.tmWeight, FW_BOLD);
  EXPECT_NE(std::wstring(selected).find(L"DejaVu Sans Condensed"), std::wstring::npos);
}

}  // namespace
}  // namespace vorla::artwork
