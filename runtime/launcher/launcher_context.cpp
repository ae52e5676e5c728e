#include "runtime/launcher/launcher_context.h"

#include <windows.h>

namespace vorla::launcher {

LauncherContext::LauncherContext()
    : create_compatible_dc(&CreateCompatibleDC),
      create_compatible_bitmap(&CreateCompatibleBitmap),
      select_object(&SelectObject) {}

// Windows, classes and fonts first, in this order; the strings and vectors
// then go with the members, and the configuration last.
LauncherContext::~LauncherContext() {
  // Only in configuration mode is the own window the context's to destroy;
  // the modern launcher destroys its window before the context.
  if (configuration && own_window) DestroyWindow(own_window);
  if (owner_class_atom != 0)
    UnregisterClassW(MAKEINTATOM(owner_class_atom), GetModuleHandleW(nullptr));
  for (HFONT__*& font : fonts) {
    if (font) DeleteObject(font);
    font = nullptr;
  }
  fitted_fonts.clear();
  for (void* handle : memory_fonts)
    if (handle) RemoveFontMemResourceEx(handle);
  memory_fonts.clear();
  if (file_font_1_registered) RemoveFontResourceExW(font_path_1.c_str(), FR_PRIVATE, nullptr);
  if (file_font_2_registered) RemoveFontResourceExW(font_path_2.c_str(), FR_PRIVATE, nullptr);
  status_text.clear();
  font_path_1.clear();
  font_path_2.clear();
  dropdown_texts.clear();
  gpu_identifiers.clear();
  tooltip_text.clear();
  configuration.reset();
}

std::unique_ptr<LauncherContext> create_launcher_context() { return std::make_unique<LauncherContext>(); }

void delete_launcher_context(std::unique_ptr<LauncherContext> context) { context.reset(); }

void restore_save_in_progress(LauncherConfiguration* configuration, uint8_t saved) {
  if (configuration) configuration->save_in_progress = saved;
}

void set_status_text_if_changed(LauncherContext& context, const std::wstring& text, uint8_t& changed) {
  if (context.status_text == text) return;
  context.status_text = text;
  changed = 1;
}

char* clear_c_string(char* buffer) {
  if (buffer) buffer[0] = '\0';
  return buffer;
}

namespace {
LauncherContext* g_current_context = nullptr;
}  // namespace

LauncherContext* current_launcher_context() { return g_current_context; }
void set_current_launcher_context(LauncherContext* context) { g_current_context = context; }

}  // namespace vorla::launcher
