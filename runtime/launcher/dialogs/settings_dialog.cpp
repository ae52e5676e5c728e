/*
 * Builds, fills and closes the settings dialog, either as a modal window or as a child embedded in
 * another one. The template carries no controls; WM_INITDIALOG creates them from a table and then
 * fills them from the stored settings. Clicks keep dependent controls in step and lead to saving
 * or finishing. The two forms differ in how a result is returned: the modal one ends with it, the
 * embedded one stays open and stores it in a window property. Further properties mark the embedded
 * form and remember the GTAO choice while Vulkan is not selected.
 */
#include "runtime/launcher/dialogs/settings_dialog.h"

#include <commctrl.h>

#include <array>
#include <cstdio>
#include <string>

#include "runtime/artwork/pack/artwork_pack.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/core/window/presentation_settings.h"
#include "runtime/fixes/mouse_settings.h"
#include "runtime/launcher/dialogs/settings_dialog_controls.h"
#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/launcher_services.h"

namespace vorla::launcher {

using namespace settings_dialog;

namespace {

enum class TextSource : uint8_t { None, Ui, Label };

// One control of the dialog as it is created: the rectangle is in dialog
// units (left, top, right, bottom); a combo box's includes its drop-down.
struct ControlEntry {
  const wchar_t* class_name;
  int identifier;
  DWORD style;
  int16_t left, top, right, bottom;
  TextSource text_source;
  // Its meaning follows `text_source`, and it is not read for `None`.
  uint16_t text;  // a ui_text number or the identifier whose launcher label it is
};

constexpr DWORD kGroup = BS_GROUPBOX;
constexpr DWORD kCheck = BS_AUTOCHECKBOX;
constexpr DWORD kList = WS_VSCROLL | CBS_DROPDOWNLIST;
// `create_controls` recognises a group box by comparing the whole style with `kGroup`, so no other
// entry may use exactly that value.
static_assert(kGroup == 7 && kCheck == 3 && kList == 0x200003);
constexpr auto kUi = TextSource::Ui;
constexpr auto kLabel = TextSource::Label;
constexpr auto kNone = TextSource::None;

// The logging row sits on the buttons' row, left of OK: every other row of
// the 474 units is taken, and inside the overhaul group it would cover the
// startup-movie box.
constexpr std::array<ControlEntry, 34> kControls = {{
    {L"BUTTON", -1, kGroup, 7, 5, 273, 96, kUi, 13},
    {L"BUTTON", kLetterboxBox, kCheck, 15, 16, 263, 29, kUi, 2},
    {L"STATIC", -1, 0, 15, 36, 142, 48, kUi, 6},
    {L"COMBOBOX", kFullscreenList, kList, 145, 33, 263, 104, kNone, 0},
    {L"STATIC", -1, 0, 15, 54, 142, 66, kUi, 9},
    {L"COMBOBOX", kVsyncList, kList, 145, 51, 263, 139, kNone, 0},
    {L"BUTTON", kLimiterBox, kCheck, 15, 73, 140, 86, kUi, 10},
    {L"COMBOBOX", kFpsList, kList, 145, 70, 263, 166, kNone, 0},
    {L"STATIC", -1, 0, 7, 102, 140, 114, kUi, 42},
    {L"COMBOBOX", kDiagnosticsList, kList, 145, 99, 263, 180, kNone, 0},
    {L"STATIC", -1, 0, 7, 455, 80, 466, kLabel, kLogLevelList},
    {L"COMBOBOX", kLogLevelList, kList, 82, 452, 160, 530, kNone, 0},
    {L"STATIC", -1, 0, 7, 121, 140, 133, kUi, 14},
    {L"COMBOBOX", kLanguageList, kList, 145, 118, 263, 190, kNone, 0},
    {L"STATIC", -1, 0, 7, 138, 273, 160, kUi, 16},
    {L"BUTTON", -1, kGroup, 7, 166, 273, 350, kUi, 17},
    {L"BUTTON", kRemasteredBox, kCheck, 15, 178, 263, 191, kUi, 18},
    {L"STATIC", -1, 0, 15, 195, 263, 211, kUi, 19},
    {L"BUTTON", kSkipMoviesBox, kCheck, 15, 322, 263, 335, kLabel, kSkipMoviesBox},
    {L"BUTTON", kGtaoBox, kCheck, 15, 216, 263, 229, kUi, 20},
    {L"STATIC", -1, 0, 15, 239, 130, 252, kUi, 38},
    {L"COMBOBOX", kGtaoQualityList, kList, 145, 236, 263, 305, kNone, 0},
    {L"STATIC", -1, 0, 15, 260, 263, 279, kUi, 26},
    {L"BUTTON", kRagdollBox, kCheck, 15, 285, 263, 298, kUi, 27},
    {L"BUTTON", kShootdodgeBox, kCheck, 15, 305, 263, 318, kLabel, kShootdodgeBox},
    {L"BUTTON", kArtworkBox, kCheck, 15, 338, 263, 350, kLabel, kArtworkBox},
    {L"BUTTON", -1, kGroup, 7, 359, 273, 443, kUi, 28},
    {L"BUTTON", kRawMouseBox, kCheck, 15, 372, 263, 385, kUi, 29},
    {L"STATIC", -1, 0, 15, 394, 140, 406, kUi, 30},
    {L"COMBOBOX", kDpiList, kList, 145, 391, 263, 463, kNone, 0},
    {L"BUTTON", kLockAxesBox, kCheck, 15, 411, 263, 424, kUi, 32},
    {L"STATIC", -1, 0, 15, 427, 263, 439, kUi, 33},
    {L"BUTTON", IDOK, BS_DEFPUSHBUTTON, 165, 452, 215, 466, kUi, 3},
    {L"BUTTON", IDCANCEL, BS_PUSHBUTTON, 221, 452, 271, 466, kUi, 4},
}};
static_assert(kControls.size() == 34);

// English first, Russian second. `fill_lists` selects by the number of the current log level, so
// the order within a row must follow the numbers of the levels.
constexpr std::array<std::array<const wchar_t*, 5>, 2> kLogLevelItems = {{
    {L"Off", L"Error", L"Info", L"Debug", L"Trace"},
    {L"Выкл.", L"Ошибки", L"Информация", L"Отладка", L"Трассировка"},
}};

// In dialog units, like the rectangles of the table.
constexpr short kDialogWidth = 280;
constexpr short kDialogHeight = 474;
// DS_CONTROL lets the parent's keyboard navigation reach the controls of a child dialog.
// DS_SETFONT announces the point size and face that `settings_dialog_template` appends, so neither
// may be removed alone.
constexpr DWORD kEmbeddedStyle = WS_CHILD | DS_CONTROL | DS_SETFONT;
constexpr DWORD kModalStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_SETFONT;
static_assert(kEmbeddedStyle == 0x40000440 && kModalStyle == 0x80C800C0);

const wchar_t* control_text(const ControlEntry& entry) {
  switch (entry.text_source) {
    case TextSource::Ui:
      return ui_text(entry.text);
    case TextSource::Label: {
      // A missing label becomes an empty string, so a caller gets a valid pointer in each case.
      const wchar_t* label = control_label(entry.text);
      return label ? label : L"";
    }
    case TextSource::None:
      break;
  }
  return L"";
}

void add_item(HWND dialog, int control, const wchar_t* text) {
  SendDlgItemMessageW(dialog, control, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text));
}

bool setting_on(const wchar_t* section, const wchar_t* key, int default_value) {
  return read_setting_int(section, key, default_value) != 0;
}

// The comparison is exact, case and spaces included. An unknown value is logged and takes index 2,
// which the message calls 32:9, so the order of `kHudSafeAreas` matters.
int hud_safe_area_index() {
  const std::wstring value = read_setting_string(L"Visuals", L"HUDSafeArea", L"32:9");
  for (size_t i = 0; i < kHudSafeAreas.size(); ++i)
    if (value == kHudSafeAreas[i]) return static_cast<int>(i);
  log_message(LogLevel::Error, "Invalid Visuals.HUDSafeArea; using 32:9");
  return 2;
}

// Returns an index into the diagnostics list. Without a `Mode` the separate switches decide: the
// overlay gives 0, otherwise a trace or an audio capture gives 1, and none of them gives 2.
int diagnostics_index() {
  std::wstring mode = read_setting_string(L"Diagnostics", L"Mode", L"");
  if (mode.size() > 31) mode.resize(31);
  if (mode.empty()) {
    if (setting_on(L"Diagnostics", L"Overlay", 0)) return 0;
    const bool tracing = setting_on(L"Diagnostics", L"RenderTrace", 0) ||
                         setting_on(L"Diagnostics", L"ScriptTrace", 0) || setting_on(L"Audio", L"DiagnosticCapture", 0);
    return tracing ? 1 : 2;
  }
  // Case is ignored here, unlike in the HUD safe area. An unknown name ends as 2, the same index
  // as with every switch off.
  for (size_t i = 0; i < kDiagnosticsModes.size(); ++i)
    if (CompareStringOrdinal(mode.c_str(), -1, kDiagnosticsModes[i], -1, TRUE) == CSTR_EQUAL) return static_cast<int>(i);
  log_message(LogLevel::Error, "Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys");
  return 2;
}

void fill_number_list(HWND dialog, int control, uint32_t value, const wchar_t* format) {
  // Sixteen characters hold the longest case: ten digits, " FPS" and the terminator make 15.
  wchar_t text[16];
  std::swprintf(text, 16, format, value);
  add_item(dialog, control, text);
}

void fill_mouse(HWND dialog) {
  fixes::MouseSettings mouse;
  fixes::read_mouse_settings(mouse);
  set_checked(dialog, kRawMouseBox, mouse.enabled != 0);
  set_checked(dialog, kLockAxesBox, mouse.lock_axes != 0);
  for (uint32_t dpi : kDpiPresets) fill_number_list(dialog, kDpiList, dpi, L"%u");
  wchar_t current[16];
  std::swprintf(current, 16, L"%u", mouse.dpi);
  // The search for -1 starts at the top and compares whole items, so 80 does not match 800.
  LRESULT found = SendDlgItemMessageW(dialog, kDpiList, CB_FINDSTRINGEXACT, static_cast<WPARAM>(-1),
                                      reinterpret_cast<LPARAM>(current));
  // A configured value that is no preset is appended, so opening and saving the dialog does not
  // replace it. CB_ADDSTRING returns the new index, which is then selected.
  if (found == CB_ERR) found = SendDlgItemMessageW(dialog, kDpiList, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(current));
  select(dialog, kDpiList, static_cast<int>(found));
  SendDlgItemMessageW(dialog, kDpiList, CB_SETMINVISIBLE, 5, 0);
  // The same dependency is applied by `on_click` when the box changes; the two places have to
  // agree.
  enable(dialog, kDpiList, mouse.enabled != 0);
  enable(dialog, kLockAxesBox, mouse.enabled != 0);
}

void fill_overhaul(HWND dialog) {
  // The inner read supplies the default: without an `Overhaul` entry the box follows
  // `Fonts.Enabled`, and without that it is checked.
  set_checked(dialog, kRemasteredBox,
              setting_on(L"Overhaul", L"RemasteredFontsAndUI", read_setting_int(L"Fonts", L"Enabled", 1)));
  set_checked(dialog, kSkipMoviesBox, setting_on(L"Overhaul", L"SkipStartupMovies", 0));
  GtaoSettings gtao;
  read_gtao_settings(gtao);
  set_checked(dialog, kGtaoBox, gtao.enabled);
  for (int text = 39; text <= 41; ++text) add_item(dialog, kGtaoQualityList, ui_text(text));
  // The items run from the coarsest to the finest resolution: divisor 4 selects item 0, 2 selects
  // item 1 and 1 selects item 2.
  select(dialog, kGtaoQualityList, gtao.resolution_divisor == 4 ? 0 : gtao.resolution_divisor == 2 ? 1 : 2);
  SendDlgItemMessageW(dialog, kGtaoQualityList, CB_SETDROPPEDWIDTH, 320, 0);
  enable(dialog, kGtaoQualityList, gtao.enabled);
  set_checked(dialog, kRagdollBox, setting_on(L"Overhaul", L"RagdollCollisions", 0));
  set_checked(dialog, kShootdodgeBox, setting_on(L"Fixes", L"ShootdodgeShoulders", 0));
  set_checked(dialog, kArtworkBox, setting_on(L"Overhaul", L"ArtworkPack", 1));
  // Without a pack the box still shows the stored setting but cannot be changed.
  enable(dialog, kArtworkBox, artwork::artwork_pack_available());
}

void fill_lists(HWND dialog) {
  for (int text = 43; text <= 45; ++text) add_item(dialog, kDiagnosticsList, ui_text(text));
  select(dialog, kDiagnosticsList, diagnostics_index());
  const auto& levels = kLogLevelItems[current_ui_language() == kLanguageRussian ? 1 : 0];
  for (const wchar_t* level : levels) add_item(dialog, kLogLevelList, level);
  select(dialog, kLogLevelList, current_log_level());
  // The position in this list is the number of the override mode, so the three items must keep
  // this order.
  add_item(dialog, kLanguageList, ui_text(15));
  add_item(dialog, kLanguageList, L"English");
  add_item(dialog, kLanguageList, L"Русский");
  select(dialog, kLanguageList, static_cast<int>(language_override_mode()));
}

void fill_presentation(HWND dialog) {
  const VulkanPresentationSettings presentation =
      vulkan_active() ? read_vulkan_presentation_settings() : read_native_vsync_setting();
  add_item(dialog, kFullscreenList, ui_text(7));
  add_item(dialog, kFullscreenList, ui_text(8));
  select(dialog, kFullscreenList, presentation.exclusive_fullscreen ? 1 : 0);
  // -1 means there is no earlier choice to keep, so the selection comes from the stored setting.
  refresh_vsync_choices(dialog, -1);
  int preset = -1;
  for (size_t i = 0; i < kFpsPresets.size(); ++i) {
    fill_number_list(dialog, kFpsList, kFpsPresets[i], L"%u FPS");
    if (kFpsPresets[i] == presentation.fps_preset) preset = static_cast<int>(i);
  }
  // A stored limit that matches no preset leaves `preset` at -1, which shows the list without a
  // selection.
  select(dialog, kFpsList, preset);
  set_checked(dialog, kLimiterBox, presentation.fps_limit != 0);
  enable(dialog, kFpsList, presentation.fps_limit != 0);
  set_checked(dialog, kLetterboxBox, cutscene_letterbox_disabled());
}

// The window rectangle centred in the parent's; size and Z order kept.
void centre_on_parent(HWND dialog) {
  HWND parent = GetParent(dialog);
  RECT own{};
  RECT outer{};
  if (!parent || !GetWindowRect(dialog, &own) || !GetWindowRect(parent, &outer)) return;
  // A parent 1000 wide at 200 and a dialog 600 wide give a left edge of 200 + 400 / 2 = 400. The
  // result may be negative offsets when the dialog is the larger one.
  POINT at{outer.left + ((outer.right - outer.left) - (own.right - own.left)) / 2,
           outer.top + ((outer.bottom - outer.top) - (own.bottom - own.top)) / 2};
  // The rectangles are in screen coordinates, which suit a popup; a child is positioned relative
  // to its parent's client area.
  if (GetWindowLongW(dialog, GWL_STYLE) & WS_CHILD) MapWindowPoints(nullptr, parent, &at, 1);
  SetWindowPos(dialog, nullptr, at.x, at.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

bool create_controls(HWND dialog) {
  // One failure does not stop the loop; the remaining controls are still created and the caller
  // learns of it from the result.
  bool complete = true;
  for (const ControlEntry& entry : kControls) {
    const RECT units{entry.left, entry.top, entry.right, entry.bottom};
    HWND control = create_dialog_control(dialog, entry.class_name, control_text(entry), entry.identifier, entry.style, units);
    if (!control) {
      complete = false;
    } else if (entry.style == kGroup) {  // only group boxes have this style here
      // `create_dialog_control` makes everything but static text a tab stop. A group box is a
      // button by class but takes no input, so the Tab key should pass it.
      SetWindowLongW(control, GWL_STYLE, GetWindowLongW(control, GWL_STYLE) & ~WS_TABSTOP);
    }
  }
  return complete;
}

BOOL start_dialog(HWND dialog, LPARAM parameter) {
  // Set before anything can fail, because `finish_settings_dialog` chooses its way of reporting by
  // this property.
  if (parameter != 0) SetPropW(dialog, kEmbeddedProperty, reinterpret_cast<HANDLE>(1));
  SetWindowTextW(dialog, ui_text(1));
  // Created without WS_VISIBLE at one pixel, so it is not seen; it holds the HUD safe area as a
  // list selection like the other settings.
  HWND hud = CreateWindowExW(0, L"COMBOBOX", L"", WS_CHILD | WS_VSCROLL | CBS_DROPDOWNLIST, 0, 0, 1, 1, dialog,
                             reinterpret_cast<HMENU>(static_cast<intptr_t>(kHudSafeAreaList)),
                             GetModuleHandleW(nullptr), nullptr);
  if (!hud) {
    log_message(LogLevel::Error, "HUD safe-area control creation failed");
    // -1 reports a failed start: the modal call returns it, and `create_embedded_settings_dialog`
    // finds it in the result property.
    finish_settings_dialog(dialog, -1);
    return TRUE;
  }
  for (const wchar_t* area : kHudSafeAreas) add_item(dialog, kHudSafeAreaList, area);
  select(dialog, kHudSafeAreaList, hud_safe_area_index());
  if (!create_controls(dialog)) {
    log_message(LogLevel::Error, "VORLA dialog control creation failed");
    finish_settings_dialog(dialog, -1);
    return TRUE;
  }
  // The order matters: `fill_presentation` refreshes the vsync list, which remembers and clears
  // the GTAO box when Vulkan is not selected. The box must have its stored state by then.
  fill_overhaul(dialog);
  fill_mouse(dialog);
  fill_lists(dialog);
  fill_presentation(dialog);
  centre_on_parent(dialog);
  return TRUE;
}

// The check boxes are automatic, so their new state is already set when the click arrives.
void on_click(HWND dialog, int control) {
  switch (control) {
    case kRawMouseBox:
      enable(dialog, kDpiList, checked(dialog, kRawMouseBox));
      enable(dialog, kLockAxesBox, checked(dialog, kRawMouseBox));
      break;
    case kGtaoBox:
      // Undoes the check the click has just made, since the option needs the Vulkan backend.
      if (!vulkan_active()) set_checked(dialog, kGtaoBox, false);
      enable(dialog, kGtaoQualityList, vulkan_active() && checked(dialog, kGtaoBox));
      break;
    case kLimiterBox:
      enable(dialog, kFpsList, checked(dialog, kLimiterBox));
      break;
    case IDCANCEL:
      finish_settings_dialog(dialog, 2);
      break;
    case IDOK:
      save_settings_dialog(dialog);
      break;
    default:
      break;
  }
}

}  // namespace

namespace settings_dialog {

bool vulkan_active() {
  // The host may provide no such function; that counts as Vulkan not being selected.
  const auto selected = launcher_host_description().vulkan_backend_selected;
  return selected && selected();
}

}  // namespace settings_dialog

std::vector<uint16_t> settings_dialog_template(SettingsDialogForm form, const wchar_t* face, uint16_t points) {
  const DWORD style = form == SettingsDialogForm::Embedded ? kEmbeddedStyle : kModalStyle;
  // This is a DLGTEMPLATE as a run of 16-bit words, so the order and the number of entries are
  // fixed by the system. A 32-bit field takes two words, low word first: the modal style
  // 0x80C800C0 is stored as 0x00C0, 0x80C8.
  std::vector<uint16_t> words = {
      static_cast<uint16_t>(style & 0xFFFF), static_cast<uint16_t>(style >> 16),
      0, 0,  // extended style
      0,     // no controls
      0, 0, kDialogWidth, kDialogHeight,
      0,  // no menu
      0,  // the default class
      0,  // an empty title
      points};
  // The face name follows the point size directly and needs its terminator, as the template
  // carries no length for it.
  for (const wchar_t* at = face; *at; ++at) words.push_back(static_cast<uint16_t>(*at));
  words.push_back(0);
  return words;
}

INT_PTR CALLBACK settings_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      return start_dialog(dialog, lparam);
    case WM_COMMAND:
      // BN_CLICKED is 0, which is also the high word when Enter or Escape sends IDOK or IDCANCEL.
      // Other notifications, such as a changed list selection, do nothing here.
      if (HIWORD(wparam) == BN_CLICKED) on_click(dialog, LOWORD(wparam));
      return TRUE;
    case WM_CLOSE:
      finish_settings_dialog(dialog, 2);
      return TRUE;
    // Properties have to be removed by the code that set them before the window is gone. FALSE
    // lets the default handling go on.
    case WM_NCDESTROY:
      RemovePropW(dialog, kEmbeddedProperty);
      RemovePropW(dialog, kSaveResultProperty);
      RemovePropW(dialog, kRememberedGtaoProperty);
      return FALSE;
    default:
      return FALSE;
  }
}

// The parameter 1 selects the embedded form. Its style has no WS_VISIBLE, so the returned window
// is hidden until it is shown.
HWND create_embedded_settings_dialog(HWND parent) {
  const std::vector<uint16_t> words = settings_dialog_template(SettingsDialogForm::Embedded, L"Segoe UI", 8);
  HWND dialog = CreateDialogIndirectParamW(GetModuleHandleW(nullptr), reinterpret_cast<LPCDLGTEMPLATEW>(words.data()),
                                           parent, settings_dialog_proc, 1);
  // WM_INITDIALOG has run by the time the window is returned. An absent property reads as 0, so
  // only a failed start is caught here.
  if (dialog && reinterpret_cast<intptr_t>(GetPropW(dialog, kSaveResultProperty)) == -1) {
    DestroyWindow(dialog);
    return nullptr;
  }
  return dialog;
}

bool save_embedded_settings(HWND dialog) {
  // An old result must go first, or a save that stores none would be answered with the previous
  // one.
  RemovePropW(dialog, kSaveResultProperty);
  // Sent rather than posted, so the save has finished when the property is read. It takes the same
  // path as a click on OK, and only a stored 1 counts as success; -1 and 2 do not.
  SendMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  return reinterpret_cast<intptr_t>(GetPropW(dialog, kSaveResultProperty)) == 1;
}

// EndDialog is meant for modal dialogs, so an embedded one only records the result and stays open;
// its owner decides when to destroy it.
void finish_settings_dialog(HWND dialog, INT_PTR result) {
  if (GetPropW(dialog, kEmbeddedProperty)) {
    SetPropW(dialog, kSaveResultProperty, reinterpret_cast<HANDLE>(result));
  } else {
    EndDialog(dialog, result);
  }
}

HWND create_dialog_control(HWND dialog, const wchar_t* class_name, const wchar_t* text, int identifier, DWORD style,
                           const RECT& units) {
  RECT pixels = units;
  // The conversion depends on the dialog's font. It is done on the edges, and the size is taken
  // from their difference afterwards.
  if (!MapDialogRect(dialog, &pixels)) return nullptr;
  DWORD full_style = WS_CHILD | WS_VISIBLE | style;
  if (CompareStringOrdinal(class_name, -1, L"STATIC", -1, TRUE) != CSTR_EQUAL) full_style |= WS_TABSTOP;
  HWND control = CreateWindowExW(0, class_name, text, full_style, pixels.left, pixels.top, pixels.right - pixels.left,
                                 pixels.bottom - pixels.top, dialog,
                                 reinterpret_cast<HMENU>(static_cast<intptr_t>(identifier)),
                                 GetModuleHandleW(nullptr), nullptr);
  // Without this the control would use the system font and not match the units it was measured in.
  if (control) SendMessageW(control, WM_SETFONT, SendMessageW(dialog, WM_GETFONT, 0, 0), FALSE);
  return control;
}

// `out` is written only on success. An index of -1, the value for no selection, is refused, as is
// an override with a policy above 2, for which the list has no text.
bool find_vsync_choice(const std::vector<VsyncChoice>& choices, int index, VsyncChoice& out) {
  if (index < 0 || static_cast<size_t>(index) >= choices.size()) return false;
  const VsyncChoice& choice = choices[static_cast<size_t>(index)];
  if (choice.override_game && choice.policy > 2) return false;
  out = choice;
  return true;
}

// Rebuilds the list for the current backend and selects the entry at `keep` if it is valid there,
// else the one matching the stored setting. It also switches the GTAO controls, which depend on
// the same backend.
void refresh_vsync_choices(HWND dialog, int keep) {
  const bool vulkan = vulkan_active();
  const std::vector<VsyncChoice> choices = vsync_choices(vulkan, 0);
  const VulkanPresentationSettings presentation =
      vulkan ? read_vulkan_presentation_settings() : read_native_vsync_setting();
  SendDlgItemMessageW(dialog, kVsyncList, CB_RESETCONTENT, 0, 0);
  // Policies 0 to 2 use texts 46 to 48; the entry that leaves the game's own setting alone uses
  // 49.
  for (const VsyncChoice& choice : choices)
    add_item(dialog, kVsyncList, ui_text(choice.override_game ? 46 + choice.policy : 49));

  VsyncChoice kept{};
  int chosen = -1;
  if (find_vsync_choice(choices, keep, kept)) {
    chosen = keep;
  } else if (!presentation.vsync || *presentation.vsync <= 2) {
    for (size_t i = 0; i < choices.size() && chosen < 0; ++i) {
      const bool has_value = choices[i].override_game != 0;
      // An entry fits when both sides have a value and the values are equal, or when neither has
      // one. A stored 1 picks the first override with policy 1; no stored value picks the first
      // entry without an override.
      if (has_value == presentation.vsync.has_value() && (!has_value || choices[i].policy == *presentation.vsync))
        chosen = static_cast<int>(i);
    }
  }
  select(dialog, kVsyncList, chosen);

  HWND gtao = GetDlgItem(dialog, kGtaoBox);
  if (vulkan) {
    if (HANDLE remembered = GetPropW(dialog, kRememberedGtaoProperty)) {
      // Stored as 2 for checked and 1 for unchecked, because a property of 0 could not be told
      // from an absent one.
      set_checked(dialog, kGtaoBox, reinterpret_cast<intptr_t>(remembered) == 2);
      RemovePropW(dialog, kRememberedGtaoProperty);
    }
    EnableWindow(gtao, TRUE);
  } else {
    // Only an enabled box holds the user's choice. On a second refresh without Vulkan it is
    // already disabled and cleared, and storing it again would lose what was remembered.
    if (IsWindowEnabled(gtao))
      SetPropW(dialog, kRememberedGtaoProperty, reinterpret_cast<HANDLE>(checked(dialog, kGtaoBox) ? 2 : 1));
    set_checked(dialog, kGtaoBox, false);
    EnableWindow(gtao, FALSE);
  }
  // Read after the box has its final state, so the quality list follows the restored or cleared
  // choice.
  enable(dialog, kGtaoQualityList, vulkan && checked(dialog, kGtaoBox));
}

}  // namespace vorla::launcher
