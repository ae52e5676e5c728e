#pragma once
// The settings dialog of the runtime's own options (presentation,
// diagnostics, interface language, overhaul features, fixes, raw mouse
// input). One dialog procedure, two forms: a modal pop-up opened from the
// button on the game's startup dialog, and an embedded child that a launcher
// window places in itself and commits on its own Save. The dialog is built
// from a template without controls; the procedure creates every control,
// fills it from the configuration file (read again at every opening) and on
// OK checks the input and writes each value through the shared writer.
// Every call runs on the thread that owns the dialog.

#include <windows.h>

#include <cstdint>
#include <vector>

#include "runtime/launcher/settings/config_file_settings.h"

namespace vorla::launcher {

enum class SettingsDialogForm : uint8_t { Modal = 0, Embedded = 1 };

// The in-memory template: 280 x 474 dialog units, no controls, an empty
// title and the given font (face and points). Word-aligned as the dialog
// functions need; the vector's storage is suitably aligned for them.
std::vector<uint16_t> settings_dialog_template(SettingsDialogForm form, const wchar_t* face, uint16_t points);

// The procedure of both forms; the creation parameter is 1 for the embedded
// form, 0 for the modal one.
INT_PTR CALLBACK settings_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// The embedded form inside `parent`; null when it could not be created or
// its controls could not be (then it is destroyed again).
HWND create_embedded_settings_dialog(HWND parent);

// Sends the embedded dialog its OK; true only when everything was saved.
// Refused input leaves the dialog as it is.
bool save_embedded_settings(HWND dialog);

// Embedded form: records `result` (1 saved, 2 cancelled, -1 creation
// failed) for the owner, which reads it and destroys the dialog. Modal form:
// ends the dialog with it.
void finish_settings_dialog(HWND dialog, INT_PTR result);

// A child control of the dialog: visible, a tab stop unless it is static
// text, `style` added, the dialog-unit rectangle (left, top, right, bottom)
// in pixels, the main module as its instance and the dialog's font. Null
// when it could not be created.
HWND create_dialog_control(HWND dialog, const wchar_t* class_name, const wchar_t* text, int identifier,
                           DWORD style, const RECT& units);

// Refills the VSync list for the active back end, keeping `keep` (-1 for
// none) when it names a valid entry, else selecting the saved setting; and
// disables the ambient occlusion box on the native back end, remembering its
// state for a later refresh on Vulkan.
void refresh_vsync_choices(HWND dialog, int keep);

// The entry `index` of `choices` into `out`; false when there is none or its
// policy is not 0 to 2.
bool find_vsync_choice(const std::vector<VsyncChoice>& choices, int index, VsyncChoice& out);

}  // namespace vorla::launcher
