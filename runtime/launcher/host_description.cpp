/*
 * Describes this program to the launcher interface: one LauncherHostDescription with texts, fonts,
 * tables of controls and callbacks, built on the first call to launcher_host_description and
 * shared from then on. Fixed data is stored in it directly, while labels, tooltips, availability
 * and the graphics backend go through callbacks, so their answers follow the current language,
 * adapter and choice at each call. Label and tooltip lookups scan constant tables by control
 * number; translation matches the English text instead. A backend change is written to the
 * settings first and then recorded as configured, apart from the backend in effect.
 */
#include "runtime/launcher/host_description.h"

#include <windows.h>

#include <array>
#include <string>
#include <string_view>

#include "runtime/artwork/fonts/embedded_font.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/loading/loading_indicator.h"
#include "runtime/launcher/dialogs/settings_dialog.h"
#include "runtime/launcher/game_settings_fields.h"
#include "runtime/launcher/language/interface_language.h"

namespace vorla::launcher {
namespace {

// Three rows, controls 5 to 7 (Low, Medium, High), have no entry among the game's fields; the
// other 22 follow game_settings_fields() in order, control and label. translate_label finds a
// label by its English text, so a spelling changed here alone would stay untranslated.
constexpr NativeOptionRow kNativeOptions[] = {
    {1, 1020, 0, L"Antialiasing"},
    {1, 1003, 0, L"Texture color depth"},
    {1, 1022, 0, L"Texture resolution"},
    {1, 1023, 0, L"Texture filtering"},
    {1, 1083, 1, L"Triple buffering"},
    {1, 1079, 1, L"Task switching"},
    {1, 1025, 0, L"Character shadows"},
    {1, 1026, 0, L"Decal limit"},
    {1, 1027, 0, L"Projectile limit"},
    {1, 1029, 0, L"Material variations"},
    {1, 1085, 0, L"Post-process effects"},
    {1, 1087, 1, L"Cubic environment maps"},
    {1, 1016, 1, L"Fog"},
    {1, 1074, 1, L"Flares"},
    {1, 1075, 1, L"Mirrors"},
    {1, 1076, 1, L"High detail ragdolls"},
    {1, 1080, 1, L"High detail particles"},
    {1, 1086, 1, L"Pixel shader skinning"},
    {1, 5, 5, L"Low"},
    {1, 6, 5, L"Medium"},
    {1, 7, 5, L"High"},
    {2, 1082, 1, L"Sound"},
    {2, 1081, 1, L"EAX environmental effects"},
    {2, 1084, 1, L"Multi-channel audio"},
    {2, 1013, 0, L"Sound channels"},
};
static_assert(std::size(kNativeOptions) == 25);

// Every control here has a row in kControlLabels, which control_label needs to return a text;
// 27954 has no tooltip row, so control_tooltip gives null for it.
constexpr OwnControlRow kOwnControls[] = {
    {3, 27907, 0}, {3, 27908, 0}, {3, 27910, 1}, {3, 27909, 0},
    {4, 27912, 1}, {4, 27925, 1}, {4, 27913, 1}, {4, 27914, 0}, {4, 27915, 1}, {4, 27955, 7},
    {4, 27952, 1}, {4, 27906, 1}, {4, 27956, 1}, {4, 27954, 6}, {4, 27953, 0}, {4, 27921, 0},
    {5, 27916, 1}, {5, 27917, 0}, {5, 27919, 1},
};
static_assert(std::size(kOwnControls) == 19);

struct Bilingual {
  const wchar_t* english;
  const wchar_t* russian;

  // Reads the language at each call, so a language change shows at the next lookup; any language
  // but Russian gives English.
  const wchar_t* current() const { return current_ui_language() == kLanguageRussian ? russian : english; }
};

// A control's label: an interface text, or its own pair of texts.
struct ControlLabel {
  uint32_t control;
  int ui_text;  // -1: `own` holds the texts
  // Left empty, with null pointers, in rows that use an interface text, so ui_text must be tested
  // before this is read.
  Bilingual own;
};

// For example, 27906 takes interface text 2, while 27909 has -1 and brings its own pair.
constexpr ControlLabel kControlLabels[] = {
    {27906, 2, {}},
    {27907, 6, {}},
    {27908, 9, {}},
    {27909, -1, {L"FPS limit", L"Предел FPS"}},
    {27910, 10, {}},
    {27912, 18, {}},
    {27913, 20, {}},
    {27914, 38, {}},
    {27915, 27, {}},
    {27916, 29, {}},
    {27917, 30, {}},
    {27918, 31, {}},
    {27919, 32, {}},
    {27921, 42, {}},
    {27925, -1, {L"Skip startup movies", L"Пропускать стартовые ролики"}},
    {27952, -1, {L"Fix ShootDodge IK", L"Исправить IK ShootDodge"}},
    {27953, -1, {L"Logging level", L"Уровень журнала"}},
    {27954, -1, {L"Debug", L"Отладка"}},
    {27955, -1, {L"HUD Safe Area", L"Область HUD"}},
    {27956, -1, {L"Artwork pack", L"Набор иллюстраций"}},
};

// Conditions are tested when a tooltip is requested, not when the table is built. The two selected
// conditions are opposites, as are the two adapter ones, so a control with both rows of a pair has
// exactly one that applies.
enum class When { Always, VulkanSelected, VulkanNotSelected, AdapterHasVulkan, AdapterLacksVulkan };

struct Tooltip {
  uint32_t control;
  When when;
  Bilingual text;
};

// Shared by 27913 and 27914, whose own explanations apply only while Vulkan is selected.
constexpr Bilingual kGtaoVulkanOnly{L"GTAO is only supported on Vulkan API.",
                                    L"GTAO поддерживается только в Vulkan API."};
constexpr Bilingual kFrameLimit{
    L"Caps frame rate. Disable for uncapped FPS; high frame rates can affect game physics and scripts.",
    L"Ограничивает частоту кадров. Отключите для FPS без лимита; высокая частота может влиять на физику и "
    L"скрипты игры."};

// The first row of a control whose condition holds is its tooltip.
constexpr Tooltip kTooltips[] = {
    {1023, When::Always,
     {L"Bilinear and trilinear filtering smooth textures. Anisotropic filtering preserves detail on surfaces "
      L"viewed at an angle.",
      L"Билинейная и трилинейная фильтрация сглаживают текстуры. Анизотропная фильтрация сохраняет чёткость "
      L"поверхностей под углом."}},
    {27906, When::Always,
     {L"Removes cinematic black bars with camera adjustment.",
      L"Убирает чёрные полосы в роликах с корректировкой камеры."}},
    {27907, When::Always,
     {L"Choose borderless or exclusive fullscreen. Borderless G-Sync requires driver support for G-Sync in "
      L"windowed applications.",
      L"Режим без рамки или эксклюзивный доступ к дисплею. Для G-Sync без рамки драйвер должен поддерживать "
      L"G-Sync в окнах."}},
    {27908, When::VulkanSelected,
     {L"Fast VSync presents the latest completed frame; it falls back to regular VSync when unavailable.",
      L"Быстрая VSync использует последний готовый кадр; при недоступности включается обычная VSync."}},
    {27908, When::VulkanNotSelected,
     {L"Native DirectX 8.1 synchronization. Game setting preserves the game's policy. Vulkan Fast is "
      L"unavailable; desktop composition also controls windowed presentation.",
      L"Исходная синхронизация DirectX 8.1. «Как в игре» сохраняет режим игры. Режима Vulkan Fast здесь нет; "
      L"синхронизацией окна также управляет рабочий стол."}},
    {27909, When::Always, kFrameLimit},
    {27910, When::Always, kFrameLimit},
    {27911, When::Always,
     {L"Sets the VORLA interface language. Game archives and voice audio are unchanged.",
      L"Язык интерфейса VORLA. Архивы и озвучка игры не изменяются."}},
    {27912, When::Always,
     {L"Uses remastered fonts and HUD icons for a sharper interface.",
      L"Обновлённые шрифты и значки HUD для более чёткого интерфейса."}},
    {27913, When::VulkanSelected,
     {L"Adds depth-based ambient occlusion. Experimental: halos and screen-edge artifacts can occur.",
      L"Добавляет затенение по глубине кадра. Экспериментальный эффект: возможны ореолы и артефакты у краёв "
      L"экрана."}},
    {27913, When::VulkanNotSelected, kGtaoVulkanOnly},
    {27914, When::VulkanSelected,
     {L"Sets GTAO resolution. Full preserves more detail at higher GPU cost; lower resolutions use "
      L"depth-guided upscaling.",
      L"Разрешение GTAO. Полное сохраняет больше деталей, но сильнее нагружает GPU; пониженное масштабируется "
      L"с учётом глубины."}},
    {27914, When::VulkanNotSelected, kGtaoVulkanOnly},
    {27915, When::Always,
     {L"Enables collisions between separate ragdolls.", L"Разрешает столкновения между разными телами."}},
    {27916, When::Always,
     {L"Reads mouse movement directly without the game's smoothing, with DPI compensation.",
      L"Прямой ввод мыши без сглаживания игры с компенсацией DPI."}},
    {27917, When::Always,
     {L"Set your mouse's actual DPI. The baseline is 800 DPI; compensation helps preserve sensitivity when DPI "
      L"changes.",
      L"Укажите DPI вашей мыши. Базовое значение — 800 DPI; компенсация помогает сохранить чувствительность "
      L"при смене DPI."}},
    {27919, When::Always,
     {L"Links horizontal and vertical sensitivity: changing either in-game slider updates both.",
      L"Связывает горизонтальную и вертикальную чувствительность: изменение одного ползунка в игре обновляет "
      L"оба."}},
    {27921, When::Always,
     {L"Choose the diagnostic overlay, diagnostics without the overlay, or disabled diagnostic hotkeys and "
      L"overlay.",
      L"Выберите оверлей, диагностику без оверлея или отключение диагностических клавиш и оверлея."}},
    {27925, When::Always,
     {L"Uses the original -skipstartup option to skip the startup movie and opening screen. Story scenes are "
      L"unchanged.",
      L"Использует исходный -skipstartup: пропускает стартовый ролик и вступительный экран. Сюжетные сцены не "
      L"изменяются."}},
    {27937, When::AdapterHasVulkan,
     {L"Vulkan is the default. DirectX 8.1 retains VORLA fixes; GTAO requires Vulkan.",
      L"Vulkan используется по умолчанию. DirectX 8.1 сохраняет исправления VORLA; GTAO доступен только в "
      L"Vulkan."}},
    {27937, When::AdapterLacksVulkan,
     {L"Vulkan 1.1 is unavailable on the selected GPU or installed driver. DirectX 8.1 (Native) is selected "
      L"with VORLA fixes enabled.",
      L"Vulkan 1.1 недоступен на выбранном GPU или в установленном драйвере. Используется DirectX 8.1 "
      L"(оригинальный) с исправлениями VORLA."}},
    {27952, When::Always,
     {L"Corrects shoulder and arm poses when aiming down during a shootdodge.",
      L"Исправляет положение плеч и рук при прицеливании вниз во время прыжка."}},
    {27953, When::Always,
     {L"Sets VORLA log detail. Debug and Trace record more technical information.",
      L"Уровень детализации журнала VORLA. Отладка и трассировка записывают больше технических данных."}},
    {27955, When::Always,
     {L"Click to cycle HUD width: 16:9, 21:9 or 32:9. The area fits within the game's render resolution.",
      L"Нажмите, чтобы выбрать ширину области HUD: 16:9, 21:9 или 32:9. Область ограничивается разрешением "
      L"игры."}},
    {27956, When::Always,
     {L"Uses an installed artwork pack for menu and loading backgrounds.",
      L"Использует установленный набор иллюстраций для меню и загрузочных экранов."}},
};

// Labels of the launcher's own that are not game fields.
constexpr std::pair<const wchar_t*, const wchar_t*> kOwnTranslations[] = {
    {L"Vulkan (Default)", L"Vulkan (по умолчанию)"},
    {L"DirectX 8.1 (Native)", L"DirectX 8.1 (оригинальный)"},
    {L"Low", L"Низкое"},
    {L"Medium", L"Среднее"},
    {L"High", L"Высокое"},
};

// The selected conditions ask vulkan_backend_selected, the backend in effect, and not the
// configured choice that save_backend records, so the two must not be swapped here.
bool holds(When when) {
  switch (when) {
    case When::Always:
      return true;
    case When::VulkanSelected:
      return vorla::vulkan_backend_selected();
    case When::VulkanNotSelected:
      return !vorla::vulkan_backend_selected();
    case When::AdapterHasVulkan:
      return vorla::adapter_supports_vulkan(backend_selection().adapter());
    case When::AdapterLacksVulkan:
      return !vorla::adapter_supports_vulkan(backend_selection().adapter());
  }
  return false;
}

// These names both find the embedded fonts and stand in as face names when a font is missing.
constexpr const wchar_t* kTitleFamily = L"ITCMachine-Medium";
constexpr const wchar_t* kDisplayFamily = L"UniversLTCYR-59UltCond";
constexpr const wchar_t* kHeadingFamily = L"UniversLTCYR-49LightUltCond";

// The face GDI knows the embedded substitute by; the family's own name when
// the font is missing, so that GDI falls back to a face of its choosing.
const wchar_t* embedded_face(const wchar_t* family, std::wstring& storage) {
  const artwork::EmbeddedFontBytes bytes = artwork::load_embedded_font_resource(family);
  storage = bytes.data ? artwork::embedded_font_face_name(bytes.data, bytes.size) : std::wstring();
  if (storage.empty()) storage = family;
  // Points into storage, which must live and stay unchanged as long as the pointer is used.
  return storage.c_str();
}

// The configured choice, which may differ from the backend in effect that vulkan_backend_selected
// reports.
bool configured_backend_is_vulkan() { return vorla::vulkan_backend_configured(); }

bool select_graphics_backend(uint8_t vulkan, uint32_t adapter) { return vorla::select_backend(vulkan != 0, adapter); }

LauncherHostDescription make_description() {
  // Static because the description keeps raw pointers into these strings; with locals the face
  // names would dangle after the return.
  static std::wstring display_face;
  static std::wstring heading_face;
  static std::wstring title_face;
  LauncherHostDescription d{};
  d.title = L"MAX PAYNE 2";
  d.subtitle = L"THE FALL OF MAX PAYNE";
  d.window_title = L"Max Payne 2 — VORLA";
  d.first_run_key = L"FirstRun";
  d.font_file_1 = L"";
  d.font_file_2 = L"";
  d.video_settings_key = L"Software\\Remedy Entertainment\\Max Payne 2\\Video Settings";
  d.sound_page_hint = L"VORLA supplies software EAX effects when no native EAX device is available.";
  d.full_page_set = 1;
  d.filtering_flag = 1;
  d.preferred_mode = 1;
  d.reserved = 0;
  d.is_sound_control = &is_sound_control;
  d.is_original_settings_dialog = &is_original_settings_dialog;
  d.launcher_ready = &end_loading_indicator;
  d.control_label = &control_label;
  d.acceleration_fragment = L"Hardware";
  d.resolution_picker = 0;
  d.extra_native_options = nullptr;
  d.extra_native_option_count = 0;
  d.overhaul_page_name = nullptr;
  d.label_27922 = nullptr;
  d.raw_mouse_controls = 0;
  d.label_27923 = nullptr;
  d.control_tooltip = &control_tooltip;
  d.font_payload = &font_payload;
  // The face names are resolved here once and then stay fixed for the process; font_payload
  // supplies the bytes of the same three families separately.
  d.display_face = embedded_face(kDisplayFamily, display_face);
  d.heading_face = embedded_face(kHeadingFamily, heading_face);
  d.credit_link = nullptr;  // no public page yet: the credit line is plain text
  d.text_face = L"Segoe UI";
  d.title_face = embedded_face(kTitleFamily, title_face);
  d.language_pinned = 1;
  d.save_language = nullptr;
  d.translate_label = &translate_label;
  d.start_page_hint = L"";
  d.own_controls = kOwnControls;
  d.own_control_count = static_cast<uint32_t>(std::size(kOwnControls));
  d.control_available = &control_available;
  d.vulkan_backend_selected = &vorla::vulkan_backend_selected;
  d.adapter_supports_vulkan = &vorla::adapter_supports_vulkan;
  d.configured_backend_is_vulkan = &configured_backend_is_vulkan;
  d.select_graphics_backend = &select_graphics_backend;
  d.refresh_vsync_choices = &refresh_vsync_choices;
  d.save_backend = &save_backend;
  d.native_renderer_label = L"DirectX 8.1 (Native)";
  d.filtering_control = 1023;
  d.filtering_values[0] = 0;
  d.filtering_values[1] = 1;
  d.filtering_values[2] = 2;
  d.option_availability = nullptr;
  d.native_options = kNativeOptions;
  d.native_option_count = static_cast<uint32_t>(std::size(kNativeOptions));
  return d;
}

}  // namespace

#if defined(VORLA_TEST_SEAMS)
namespace {
const LauncherHostDescription* g_description_for_testing = nullptr;
}  // namespace

// Only the pointer is kept, so the description must outlive its use; null brings back the real
// one.
void set_launcher_host_description_for_testing(const LauncherHostDescription* description) {
  g_description_for_testing = description;
}
#endif

const LauncherHostDescription& launcher_host_description() {
#if defined(VORLA_TEST_SEAMS)
  // Tested on each call, before the real description is built, so a test can run without loading
  // the embedded fonts.
  if (g_description_for_testing) return *g_description_for_testing;
#endif
  // Initialized on the first call, safely even when threads race, which looks up the three
  // embedded fonts; later calls reuse it.
  static const LauncherHostDescription description = make_description();
  return description;
}

// The same four controls as fields 18 to 21 of game_settings_fields(); a new sound field must be
// added here too.
bool is_sound_control(uint32_t control) {
  return control == 1013 || control == 1081 || control == 1082 || control == 1084;
}

// Recognizes the dialog by three child controls that must all be present, so neither its title nor
// its language matters. 1020 and 1081 are the controls of the antialiasing and EAX fields.
bool is_original_settings_dialog(HWND window) {
  return window && GetDlgItem(window, 1020) && GetDlgItem(window, 1081) && GetDlgItem(window, 1072);
}

// Returns null when the table has no row for the control. The text number is turned into size_t
// only after the test for -1, which would otherwise become a huge index.
const wchar_t* control_label(uint32_t control) {
  for (const ControlLabel& row : kControlLabels)
    if (row.control == control) return row.ui_text >= 0 ? ui_text(static_cast<size_t>(row.ui_text)) : row.own.current();
  return nullptr;
}

// Rows of one control are tried in order. For 27913 without Vulkan, the first row fails its
// condition and the second gives the GTAO notice. Null means no row or none that applies.
const wchar_t* control_tooltip(uint32_t control) {
  for (const Tooltip& row : kTooltips)
    if (row.control == control && holds(row.when)) return row.text.current();
  return nullptr;
}

// Role 2 is the title family, 0 the display family and every other value the heading family, so an
// unknown role is not refused. The size is 0 whenever the data is null.
FontPayload font_payload(uint32_t role) {
  const wchar_t* family = role == 2 ? kTitleFamily : role == 0 ? kDisplayFamily : kHeadingFamily;
  const artwork::EmbeddedFontBytes bytes = artwork::load_embedded_font_resource(family);
  return {bytes.data, bytes.data ? bytes.size : 0};
}

// Translates only to Russian; null, other languages and unknown texts give back the pointer that
// was passed, so the result may live only as long as that argument. Own texts are searched before
// the game's fields: Fog is found as field 12 and gives the Russian label at index 12.
const wchar_t* translate_label(const wchar_t* text) {
  if (!text || current_ui_language() != kLanguageRussian) return text;
  // A view makes == compare the characters; two plain pointers would be compared by address.
  const std::wstring_view wanted(text);
  for (const auto& [english, russian] : kOwnTranslations)
    if (wanted == english) return russian;
  const auto fields = game_settings_fields();
  const auto russian = game_settings_russian_labels();
  for (size_t i = 0; i < fields.size(); ++i)
    if (wanted == fields[i].label) return russian[i];
  return text;
}

// Only the HUD area control depends on the resolution. 1920x1080 gives 17280 > 17280, so it is
// unavailable, while 2560x1080 gives 23040 > 17280. A zero size counts as unavailable, and the
// 64-bit products cannot overflow.
bool control_available(uint32_t control, uint32_t width, uint32_t height) {
  constexpr uint32_t kHudSafeArea = 27955;
  if (control != kHudSafeArea) return true;
  // Only a render resolution wider than 16:9 has room to spare.
  return width != 0 && height != 0 && uint64_t{width} * 9 > uint64_t{height} * 16;
}

// Records the choice in the shared settings and as the configured backend. It does not call
// select_backend, so the log line names the requested and the effective backend separately.
bool save_backend(uint8_t vulkan) {
  const wchar_t* requested = vulkan ? L"Vulkan" : L"Native";
  // A failed save ends here, before the configured flag changes, so the flag does not run ahead of
  // the stored setting.
  if (!save_shared_setting(L"Renderer", L"Backend", requested)) return false;
  set_vulkan_backend_configured(vulkan != 0);
  log_message(LogLevel::Info, "MP2 launcher API saved: requested=%ls effective=%s", requested,
              vorla::vulkan_backend_selected() ? "Vulkan" : "Native");
  return true;
}

}  // namespace vorla::launcher
