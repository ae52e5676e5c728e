#pragma once
// The modern launcher's pages: the rows of each page and what activating
// one does, the game dialog adapters behind them, the geometry the painting
// and the pointer share, and the window procedure.

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/settings/settings_rows.h"

namespace vorla::launcher {

// The host record's translation of one of its texts (the text itself
// without one); empty for none.
std::wstring map_host_text(const wchar_t* text);

// Page model.
void build_page_rows(std::vector<PageRow>& rows, const LauncherContext& context, int32_t page);
void activate_page_row(LauncherContext& context, int32_t row);
void append_page_row(std::vector<PageRow>& rows, const std::wstring& label, HWND control, uint32_t kind,
                     uint32_t game_control = 0);
void append_action_row(std::vector<PageRow>& rows, const std::wstring& label, uint32_t action);
// The text the launcher shows for one row of a combo box.
std::wstring combo_row_display_text(HWND combo, int row);
void select_native_mode(LauncherContext& context);
void import_game_dialog_choices(LauncherContext& context);
void start_press_flash(LauncherContext& context, const RECT& design);
// Steps a combo box's selection cyclically by `direction`.
int step_combo_row(HWND combo, int direction);
// Steps a track bar by a twentieth of its range (at least 1), telling its
// parent as a user's drag would.
void step_track_bar(LauncherContext& context, HWND track_bar, int direction);
// Applies a change the launcher made on a hidden control to the game's dialogs.
void handle_launcher_control_change(LauncherContext& context, HWND control);

// Layout and painting (design units of the 1000 x 700 window).
inline constexpr int kDesignWidth = 1000;
inline constexpr int kDesignHeight = 700;
// The page list's row pitch and the most items a dropdown shows unscrolled,
// in design units: painting and hit testing must agree on them.
inline constexpr int kRowPitch = 52;
inline constexpr int kMostDropdownItems = 8;
int launcher_page_count();
std::wstring page_title_text(int32_t page);
std::wstring page_subtitle_text(int32_t page);
std::wstring page_hint_text(int32_t page);
bool page_has_tooltips(const LauncherContext& context);
const wchar_t* row_tooltip_text(const PageRow& row);
int count_list_rows(const LauncherContext& context);
int content_viewport_height(const LauncherContext& context);
RECT dropdown_rect(const LauncherContext& context);
// The device pixel of design coordinate `v`.
int to_device(const LauncherContext& context, double v);
void paint_modern_launcher(LauncherContext& context, HDC target);
// `point` in device pixels; null when the pointer left.
void update_launcher_hover(LauncherContext& context, const POINT* point);
// The largest list scroll: never below 0.
int largest_list_scroll(const LauncherContext& context);

// Texture filtering: 0 and 1 the game's own two values, 2 anisotropic.
inline constexpr int kFilteringList = 27938;
void create_hidden_filtering_choice(LauncherContext& context);
void sync_hidden_filtering_choice(LauncherContext& context);
// Takes the game's filtering as the current choice after the game changed
// it, forgetting any substitution a filtering option group made.
void sync_texture_filtering_choice(LauncherContext& context);
int read_texture_filtering_choice(const LauncherContext& context);
void apply_texture_filtering_choice(LauncherContext& context);
// Once per context, when the original settings attach.
void admit_texture_filtering(LauncherContext& context);
// Records the choice at the game's Save.
void note_filtering_at_save(LauncherContext& context);
// Back to the staged (else the requested) choice after a Cancel.
void revert_filtering_choice(LauncherContext& context);
bool save_texture_filtering(LauncherContext& context, int32_t choice, uint32_t maximum);
// Selects the game's row for `choice` with notification.
void select_game_filtering_row(LauncherContext& context, int32_t choice);

// Option group mirrors: one hidden control of the launcher per option group
// of the host record whose controls the original settings dialog has.
inline constexpr int kFirstOptionMirror = 0x7000;
void create_option_group_mirrors(LauncherContext& context);
void destroy_option_group_mirrors(LauncherContext& context);
// Writes the mirror's choice into the game's controls; false when `control`
// is no mirror.
bool apply_option_group_mirror(LauncherContext& context, HWND control);
// Reads which options the game's dialog offers and shows its choices in the
// mirrors.
void refresh_native_option_availability(LauncherContext& context);
// Whether row `option` of `control` may be chosen: false only for an option
// button group's option that is out of range or unavailable.
bool option_row_available(const LauncherContext& context, HWND control, int option);
// The index of the first mirror of three option buttons that names distinct
// preferred (anisotropic) and substitute (middle) options, or -1: the
// texture filtering choice when the game has no filtering list.
int filtering_option_group(const LauncherContext& context);
// The filtering choice (0, 1, 2) of that group's checked option; -1 without
// the group or a checked option.
int read_filtering_option_group(const LauncherContext& context);
// Writes a filtering choice into that group; a disabled preferred option
// gives way to the substitute.
void apply_filtering_option_group(LauncherContext& context, int32_t choice);
// Forgets the substitutions of every filtering option group.
void clear_filtering_substitutions(LauncherContext& context);

// Window procedure and the hidden controls.
LRESULT CALLBACK modern_launcher_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
void select_launcher_page(LauncherContext& context, int32_t page);
void refresh_api_choice(LauncherContext& context);
void refresh_resolution_choices(LauncherContext& context);

}  // namespace vorla::launcher
