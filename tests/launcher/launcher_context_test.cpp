// The launcher context's defaults and what its destruction lets go of,
// checked through the window manager and GDI afterwards.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/launcher/launcher_context.h"

namespace vorla::launcher {
namespace {

constexpr wchar_t kFontFile[] = L"Z:\\usr\\share\\fonts\\truetype\\dejavu\\DejaVuSansCondensed.ttf";

// STATIC is a system window class, so no class has to be registered first. The window has no
// parent and is never shown.
HWND plain_window() {
  return CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
}

TEST(LauncherContext, Defaults) {
  const auto context = create_launcher_context();
  EXPECT_EQ(context->configuration, nullptr);
  EXPECT_EQ(context->remembered_vsync_rows[0], -1);
  EXPECT_EQ(context->remembered_vsync_rows[1], -1);
  for (const int32_t value : {context->requested_filtering, context->current_filtering, context->filtering_at_save,
                              context->staged_filtering, context->open_dropdown, context->hovered_row,
                              context->hot_element})
    EXPECT_EQ(value, -1);
  EXPECT_EQ(context->dpi_scale, 1.0f);
  EXPECT_EQ(context->language_saved, 1);
  EXPECT_EQ(context->current_page, 0);
  EXPECT_EQ(context->owner_class_atom, 0);
  // The context reaches these GDI calls through function pointers, which start out as the system's
  // own functions.
  EXPECT_EQ(context->create_compatible_dc, &CreateCompatibleDC);
  EXPECT_EQ(context->create_compatible_bitmap, &CreateCompatibleBitmap);
  EXPECT_EQ(context->select_object, &SelectObject);
  EXPECT_TRUE(context->status_text.empty());
  for (const float value : context->hover_animation) EXPECT_EQ(value, 0.0f);
}

// Both contexts hold a live window, and the difference between them is the configuration. Without
// one, the window must outlive the context; with one, deleting the context destroys it.
TEST(LauncherContext, OnlyAConfigurationsOwnWindowIsDestroyed) {
  delete_launcher_context(nullptr);  // nothing to do

  HWND modern = plain_window();
  auto without = create_launcher_context();
  without->own_window = modern;
  delete_launcher_context(std::move(without));
  EXPECT_TRUE(IsWindow(modern));
  // The context left this window alone, so the test has to destroy it.
  DestroyWindow(modern);

  HWND owner = plain_window();
  auto with = create_launcher_context();
  with->configuration = std::make_unique<LauncherConfiguration>();
  with->own_window = owner;
  delete_launcher_context(std::move(with));
  EXPECT_FALSE(IsWindow(owner));
}

// The same class is looked up after two deletions. A context whose atom is 0 must leave it
// registered, and the one given the atom must unregister it.
TEST(LauncherContext, TheOwnerClassIsUnregisteredOnlyWhenHeld) {
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = DefWindowProcW;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"VORLA.Test.LauncherOwner";
  const ATOM atom = RegisterClassExW(&window_class);
  ASSERT_NE(atom, 0);
  WNDCLASSEXW found{};
  // The structure's size has to be set before GetClassInfoExW is called.
  found.cbSize = sizeof found;

  delete_launcher_context(create_launcher_context());  // atom 0
  EXPECT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), window_class.lpszClassName, &found));

  auto context = create_launcher_context();
  context->owner_class_atom = atom;
  delete_launcher_context(std::move(context));
  EXPECT_FALSE(GetClassInfoExW(GetModuleHandleW(nullptr), window_class.lpszClassName, &found));
}

// Gives the context one of each font resource it can hold: GDI font objects, a font loaded from
// memory and a font file registered for this process. The checks after the deletion go to GDI
// itself, because the context is gone by then.
TEST(LauncherContext, FontsThatWereRegisteredAreReleased) {
  std::ifstream file(std::filesystem::path(kFontFile), std::ios::binary);
  ASSERT_TRUE(file) << "the DejaVu fonts are part of the set-up";
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  DWORD installed = 0;
  HANDLE memory_font = AddFontMemResourceEx(bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &installed);
  ASSERT_NE(memory_font, nullptr);
  // The return value is the number of fonts added, so 0 means failure. FR_PRIVATE has to be
  // repeated on removal, which must name the same flags as the registration.
  ASSERT_GT(AddFontResourceExW(kFontFile, FR_PRIVATE, nullptr), 0);

  auto context = create_launcher_context();
  // Slots 0 and 4 are filled and those between are left as created, so the release has to go
  // through the array and not stop at the first unused slot.
  context->fonts[0] = CreateFontW(-12, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI");
  context->fonts[4] = CreateFontW(-20, 0, 0, 0, FW_BOLD, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Segoe UI");
  // The handles are copied out because the context that holds them is deleted before they are
  // checked.
  HFONT first = context->fonts[0];
  HFONT fifth = context->fonts[4];
  // Shows that the handle is a live font first, so that 0 after the deletion means it was
  // released.
  ASSERT_EQ(GetObjectType(first), static_cast<DWORD>(OBJ_FONT));
  context->memory_fonts.push_back(memory_font);
  context->font_path_1 = kFontFile;
  context->file_font_1_registered = 1;
  context->font_path_2 = L"Z:\\nowhere\\missing.ttf";  // never registered: skipped
  delete_launcher_context(std::move(context));

  // GetObjectType gives 0 for a handle that no longer names a GDI object.
  EXPECT_EQ(GetObjectType(first), 0u);
  EXPECT_EQ(GetObjectType(fifth), 0u);
  // The file was registered once, so a removal succeeds once. Failing here shows that the
  // context's deletion already used it up.
  EXPECT_FALSE(RemoveFontResourceExW(kFontFile, FR_PRIVATE, nullptr));  // already removed
}

TEST(LauncherContext, SmallScopeHelpers) {
  auto context = create_launcher_context();
  uint8_t changed = 0;
  // The status text starts empty, so setting an empty text is no change and the flag stays 0.
  set_status_text_if_changed(*context, L"", changed);
  EXPECT_EQ(changed, 0);
  set_status_text_if_changed(*context, L"Ready", changed);
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(context->status_text, L"Ready");
  // Reset by hand, or the 1 from the first "Ready" would hide whether the repeated text counts as
  // a change.
  changed = 0;
  set_status_text_if_changed(*context, L"Ready", changed);
  EXPECT_EQ(changed, 0);

  LauncherConfiguration configuration;
  configuration.save_in_progress = 1;
  restore_save_in_progress(&configuration, 0);
  EXPECT_EQ(configuration.save_in_progress, 0);
  restore_save_in_progress(nullptr, 1);  // nothing to restore into

  // An array and not a pointer to a literal, because the function writes into it. Only the first
  // character becomes zero: "stale" reads as "" while text[1] is still 't'.
  char text[] = "stale";
  EXPECT_EQ(clear_c_string(text), text);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(text[1], 't');  // emptied in place
}

}  // namespace
}  // namespace vorla::launcher
