#pragma once
// Everything the launcher's windows and dialogs know about this game, its
// own startup dialog and this runtime, in one constant record: texts, font
// faces and the embedded-font provider, registry and configuration names,
// the tables of the game dialog's options and of the launcher's own
// controls, and callbacks that read the live interface language and the
// runtime's graphics selection.

#include <cstdint>

struct HWND__;

namespace vorla::launcher {

// A control of the game's own settings dialog that the launcher mirrors.
struct NativeOptionRow {
  uint32_t page;
  uint32_t control;       // identifier in the game's dialog
  uint32_t control_type;  // the snapshot's control types
  const wchar_t* label;
};

// A control of the launcher's own pages.
struct OwnControlRow {
  uint32_t page;
  uint32_t control;
  uint32_t control_type;
};

// Kinds of an option group; any other kind is a group of option buttons.
inline constexpr uint32_t kOptionGroupCheckBox = 1;  // two option buttons shown as one check box
inline constexpr uint32_t kOptionGroupSlider = 2;    // a track bar shown as three levels

// An option group a game may add to its original settings pages, shown
// through one hidden control of the launcher; this game has none.
struct NativeOptionGroup {
  const wchar_t* label;
  uint32_t kind;
  uint32_t controls[3];      // in the original settings dialog; 0 unused
  const wchar_t* items[3];   // the option texts of a group of option buttons
  uint32_t option_count;
  uint32_t sound_page;       // 1: shown on the sound page, 0: on the graphics page
  int32_t preferred;         // the anisotropic option, -1 none
  int32_t substitute;        // the middle option taken while the preferred one is disabled, -1 none
};
static_assert(sizeof(NativeOptionGroup) == 8 * sizeof(uint32_t) + 4 * sizeof(void*));

struct FontPayload {
  const void* data;  // owned by the module; null when the font is missing
  uint32_t size;
};

// Texts are constant wide strings; "none" is null, which differs from an
// empty text.
struct LauncherHostDescription {
  const wchar_t* title;
  const wchar_t* subtitle;
  const wchar_t* window_title;
  const wchar_t* first_run_key;     // in [Launcher]
  const wchar_t* font_file_1;       // empty: nothing to register
  const wchar_t* font_file_2;
  const wchar_t* video_settings_key;  // below the current user
  const wchar_t* sound_page_hint;   // passed through translate_label
  uint8_t full_page_set;            // six pages instead of four
  uint8_t filtering_flag;           // the launcher manages texture filtering
  uint8_t preferred_mode;           // ask the display configuration for it
  uint8_t reserved;
  bool (*is_sound_control)(uint32_t control);
  bool (*is_original_settings_dialog)(HWND__* window);
  void (*launcher_ready)();
  const wchar_t* (*control_label)(uint32_t control);
  const wchar_t* acceleration_fragment;  // the game dialog's acceleration row holds it
  uint8_t resolution_picker;
  const NativeOptionGroup* extra_native_options;
  uint32_t extra_native_option_count;
  const wchar_t* overhaul_page_name;
  const wchar_t* label_27922;
  uint8_t raw_mouse_controls;
  const wchar_t* label_27923;
  const wchar_t* (*control_tooltip)(uint32_t control);
  FontPayload (*font_payload)(uint32_t role);
  const wchar_t* display_face;
  const wchar_t* heading_face;
  const wchar_t* credit_link;  // none: the credit line is plain text
  const wchar_t* text_face;
  const wchar_t* title_face;
  uint8_t language_pinned;
  bool (*save_language)(uint32_t language);
  const wchar_t* (*translate_label)(const wchar_t* text);
  const wchar_t* start_page_hint;
  const OwnControlRow* own_controls;
  uint32_t own_control_count;
  bool (*control_available)(uint32_t control, uint32_t width, uint32_t height);
  bool (*vulkan_backend_selected)();
  bool (*adapter_supports_vulkan)(uint32_t adapter);
  bool (*configured_backend_is_vulkan)();
  bool (*select_graphics_backend)(uint8_t vulkan, uint32_t adapter);
  // Refills the VSync list of a settings dialog, keeping an item (-1 none).
  void (*refresh_vsync_choices)(HWND__* dialog, int keep);
  bool (*save_backend)(uint8_t vulkan);
  const wchar_t* native_renderer_label;
  uint32_t filtering_control;
  uint32_t filtering_values[3];  // bilinear, trilinear, anisotropic
  // Whether a game adapter (-1: none) offers a group's preferred option
  // although the game's dialog disabled it.
  bool (*option_availability)(int32_t adapter);
  const NativeOptionRow* native_options;
  uint32_t native_option_count;
};

// The record; built once (the faces of embedded fonts are read from the
// fonts themselves) and constant afterwards, so any thread may read it.
const LauncherHostDescription& launcher_host_description();

#if defined(VORLA_TEST_SEAMS)
// A record of the test's in place of this game's; null restores the game's.
// The test keeps it alive while it is in use.
void set_launcher_host_description_for_testing(const LauncherHostDescription* description);
#endif

// The callbacks of the record, by name.
bool is_sound_control(uint32_t control);
bool is_original_settings_dialog(HWND__* window);
const wchar_t* control_label(uint32_t control);
const wchar_t* control_tooltip(uint32_t control);
// Role 2: the title font; 0: the display font; any other: the heading font.
FontPayload font_payload(uint32_t role);
const wchar_t* translate_label(const wchar_t* text);
bool control_available(uint32_t control, uint32_t width, uint32_t height);
bool save_backend(uint8_t vulkan);

}  // namespace vorla::launcher
