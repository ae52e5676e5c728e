/*
 * Turns text ids and page numbers into the strings the settings window shows, in English or
 * Russian. The owner's texts come straight from a table indexed by the enumeration, so its order
 * is checked at compile time. Page titles and subtitles come from a second table indexed by page
 * number, where an unknown page gives an empty string instead of an error. The host description
 * can replace or supply some of the page texts; those strings go through the host's own label
 * translation and do not depend on the language argument. Nothing is cached here, so a caller that
 * wants another language has to ask again.
 */
#include "runtime/launcher/owner/owner_texts.h"

#include <array>

#include "runtime/launcher/host_description.h"
#include "runtime/launcher/language/interface_language.h"
#include "runtime/launcher/language/interface_texts.h"
#include "runtime/launcher/language/text_pair.h"

namespace vorla::launcher {
namespace {

// The row order must follow OwnerText exactly, because owner_text uses the enumeration value as
// the index and does not look at the id in the row. A new text needs an enumerator and a row at
// the same position; kCount then grows by itself and with it the size of the array. Names that are
// the same in Russian, such as Vulkan, still fill both columns.
constexpr std::array<IdText<OwnerText>, static_cast<size_t>(OwnerText::kCount)> kTexts{{
    {OwnerText::kGraphicsApi, L"Graphics API", L"Графический API"},
    {OwnerText::kVulkan, L"Vulkan", L"Vulkan"},
    {OwnerText::kNativeRenderer, L"DirectX 8 (Native)", L"DirectX 8 (Native)"},
    {OwnerText::kDisplay, L"Display", L"Монитор"},
    {OwnerText::kRenderingGpu, L"Rendering GPU", L"Графический процессор"},
    {OwnerText::kAutomaticGpu, L"Automatic (high performance)", L"Авто (высокая производительность)"},
    {OwnerText::kUseAutomaticGpu, L"Use automatic GPU selection", L"Использовать автоматический выбор GPU"},
    {OwnerText::kSelectFirstDisplay, L"Select the first available OS display", L"Выбрать первый доступный монитор ОС"},
    {OwnerText::kRetryGraphics, L"Retry graphics detection", L"Повторить проверку графики"},
    {OwnerText::kOpenOriginalSettings, L"Open original game settings", L"Открыть исходные настройки игры"},
    {OwnerText::kChecking, L"Checking the selected configuration...", L"Проверка выбранной конфигурации..."},
    {OwnerText::kWaitingForCapability, L"Waiting for a matching graphics capability result.",
     L"Ожидание подходящего результата проверки графики."},
    {OwnerText::kRendererUnavailable, L"The selected renderer is unavailable.", L"Выбранный рендерер недоступен."},
    {OwnerText::kUsingNative, L"Using the available Native renderer; the saved API preference is retained.",
     L"Используется доступный исходный рендерер; предпочтение API сохранено."},
    {OwnerText::kSettingNotSaved, L"A setting could not be saved. Correct it before Play.",
     L"Не удалось сохранить настройку. Исправьте её перед запуском."},
    {OwnerText::kWaitingForOriginalLauncher, L"Waiting for original launcher settings.",
     L"Ожидание настроек исходного лаунчера."},
    {OwnerText::kWaitingForOriginalSave, L"Waiting for original settings Save.",
     L"Ожидание сохранения исходных настроек."},
    {OwnerText::kSettingsAvailableMeanwhile,
     L"VORLA settings remain available while graphics and original settings are prepared.",
     L"Настройки VORLA доступны во время подготовки графики и исходных настроек."},
    {OwnerText::kWaitingForOriginalGraphics, L"Waiting for matching original graphics settings.",
     L"Ожидание подходящих исходных настроек графики."},
    {OwnerText::kDiscoveryPending, L"Graphics discovery is pending; settings can still be changed and saved.",
     L"Идёт проверка графики; настройки можно изменять и сохранять."},
    {OwnerText::kNoMatchingCatalog, L"The selected display has no matching graphics catalog.",
     L"Для выбранного монитора нет подходящего графического каталога."},
    {OwnerText::kRestoringOriginal, L"Restoring original game settings...", L"Восстановление исходных настроек игры..."},
    {OwnerText::kUnavailableHere, L"Unavailable in the current configuration.", L"Недоступно в текущей конфигурации."},
    {OwnerText::kNoneSelected, L"<none selected>", L"<не выбрана>"},
    {OwnerText::kSelect, L"Select...", L"Выберите..."},
    {OwnerText::kNoChoices, L"No available choices", L"Нет доступных вариантов"},
    {OwnerText::kChooseResolution, L"Choose a supported resolution.", L"Выберите поддерживаемое разрешение."},
    {OwnerText::kCancelChanges, L"Cancel changes", L"Отменить изменения"},
    {OwnerText::kSave, L"Save", L"Сохранить"},
    {OwnerText::kPlay, L"Play", L"Играть"},
    {OwnerText::kExit, L"Exit", L"Выход"},
    {OwnerText::kPreparingGraphics, L"Preparing graphics capabilities...", L"Подготовка графических возможностей..."},
    {OwnerText::kSettingsSaved, L"Settings saved.", L"Настройки сохранены."},
    {OwnerText::kChangesDiscarded, L"Changes discarded.", L"Изменения отменены."},
    {OwnerText::kSavingOriginal, L"Saving original settings...", L"Сохранение исходных настроек..."},
    {OwnerText::kCouldNotSaveSettings, L"Could not save settings.", L"Не удалось сохранить настройки."},
    {OwnerText::kCouldNotSaveLanguage, L"Could not save language.", L"Не удалось сохранить язык."},
    {OwnerText::kCouldNotSaveFiltering, L"Could not save texture filtering.", L"Не удалось сохранить фильтрацию."},
    {OwnerText::kCouldNotSaveGraphics, L"Could not save the selected graphics configuration.",
     L"Не удалось сохранить выбранную конфигурацию графики."},
    {OwnerText::kCouldNotSaveAutomaticGpu, L"Could not save automatic GPU selection.",
     L"Не удалось сохранить автоматический выбор GPU."},
    {OwnerText::kCouldNotSaveDisplay, L"Could not save the display.", L"Не удалось сохранить монитор."},
    {OwnerText::kCouldNotOpenOriginal, L"Could not open original game settings.",
     L"Не удалось открыть исходные настройки игры."},
    {OwnerText::kOriginalNotAttached, L"The original game settings could not be attached.",
     L"Не удалось подключить исходные настройки игры."},
    {OwnerText::kCouldNotRequestOriginalSave, L"Could not request original settings Save.",
     L"Не удалось запросить сохранение исходных настроек."},
    {OwnerText::kCouldNotConfirmOriginalSave, L"Could not confirm original settings Save.",
     L"Не удалось подтвердить сохранение исходных настроек."},
    {OwnerText::kOriginalSaveCancelled, L"Original settings Save was cancelled.",
     L"Сохранение исходных настроек отменено."},
    {OwnerText::kOriginalNotSaved, L"Original settings could not be saved. Please retry.",
     L"Не удалось сохранить исходные настройки. Повторите попытку."},
    {OwnerText::kCouldNotDiscardOriginal, L"Could not discard original settings.",
     L"Не удалось отменить изменения исходных настроек."},
    {OwnerText::kCouldNotSaveOriginalForPlay, L"Could not save original settings for Play.",
     L"Не удалось сохранить исходные настройки перед запуском."},
    {OwnerText::kCouldNotApplyPlay, L"Could not apply Play settings.", L"Не удалось применить настройки запуска."},
    {OwnerText::kRendererNotApplied, L"The selected renderer could not be applied.",
     L"Не удалось применить выбранный рендерер."},
    {OwnerText::kNoDisplayBinding, L"The original launcher has no matching display binding.",
     L"В исходном лаунчере нет подходящего монитора."},
    {OwnerText::kDisplayUnavailable, L"The selected OS display is unavailable.", L"Выбранный монитор ОС недоступен."},
}};

// Catches a swapped or forgotten row while compiling. Without it a forgotten row would go
// unnoticed: the array would simply end in empty entries, and the texts after the gap would appear
// under the wrong ids.
static_assert(indexed_by_id(kTexts), "the table is indexed by the enumeration");

// Both arrays are indexed by language_slot: element 0 is English, element 1 is Russian.
struct PageTexts {
  const wchar_t* title[2];
  const wchar_t* subtitle[2];
};

// The position is the page number, from 0 for Play to 5 for Input. Settings rows name their page
// by the same numbers, for instance 3 for the presentation rows and 5 for the mouse rows, so
// moving an entry here would put a title over another page's rows. The array's size is also the
// bound that the title and subtitle functions check.
constexpr std::array<PageTexts, 6> kPages{{
    {{L"Play", L"Запуск игры"},
     {L"Choose your display, resolution and custom game.", L"Выберите монитор, разрешение и модификацию."}},
    {{L"Graphics", L"Графика"},
     {L"Configure the original game's graphics and detail settings.",
      L"Настройте графику и детализацию оригинальной игры."}},
    {{L"Sound", L"Звук"},
     {L"Configure game audio, sound channels and environmental effects.",
      L"Настройте звук, число каналов и эффекты окружения."}},
    {{L"Display", L"Экран"},
     {L"Configure presentation, frame rate and interface language.",
      L"Настройте режим экрана, частоту кадров и язык интерфейса."}},
    {{L"Overhaul", L"Улучшения"},
     {L"Configure VORLA fixes and optional visual and gameplay overhauls.",
      L"Настройте исправления VORLA и улучшения графики и игры."}},
    {{L"Input", L"Управление"},
     {L"Fine-tune mouse input, DPI compensation and linked sensitivity.",
      L"Настройте ввод мыши, компенсацию DPI и чувствительность осей."}},
}};

constexpr uint32_t kInputPageHint = 33;  // interface text of the input page's hint

// Any value other than Russian falls to slot 0, so the result is a valid index into the
// two-element arrays whatever the caller passes.
size_t language_slot(uint32_t language) { return language == kLanguageRussian ? 1 : 0; }

// Gives a host string as the user should see it; a null text becomes an empty string.
std::wstring translated(const LauncherHostDescription& host, const wchar_t* text) {
  if (text == nullptr) return {};
  // The translator is optional, and a null answer from it is tolerated: in both cases the host's
  // own text is shown untranslated. The checks matter because a std::wstring must not be built
  // from a null pointer.
  const wchar_t* mapped = host.translate_label ? host.translate_label(text) : text;
  return mapped ? mapped : text;
}

}  // namespace

const wchar_t* owner_text(OwnerText text, uint32_t language) {
  // The index is not range-checked, so `text` has to be a real enumerator below kCount.
  return kTexts[static_cast<size_t>(text)].in(language);
}

// The language is read at the moment of the call. A text fetched before the user switches the
// language stays in the old one until it is fetched again.
const wchar_t* owner_text(OwnerText text) { return owner_text(text, current_ui_language()); }

std::wstring page_title_text(const LauncherHostDescription& host, uint32_t page, uint32_t language) {
  if (page >= kPages.size()) return {};
  // Page 4 is the one title the host can replace. The host's name ignores `language` and is
  // translated by the host; without a name the built-in title is used. The same field also makes
  // page_hint_text drop the built-in hint of this page.
  if (page == 4 && host.overhaul_page_name != nullptr) return translated(host, host.overhaul_page_name);
  return kPages[page].title[language_slot(language)];
}

std::wstring page_subtitle_text(uint32_t page, uint32_t language) {
  // There is no host override for subtitles, so page 4 keeps its built-in subtitle even when the
  // host renames the page.
  if (page >= kPages.size()) return {};
  return kPages[page].subtitle[language_slot(language)];
}

std::wstring page_hint_text(const LauncherHostDescription& host, uint32_t page, uint32_t language) {
  const bool russian = language_slot(language) == 1;
  // Page 1 has no case of its own and falls to the default, so it has an empty hint, like any page
  // above 5.
  switch (page) {
    case 0:
      // A null hint and an empty one are treated alike: both fall back to the built-in text below.
      if (host.start_page_hint != nullptr && *host.start_page_hint != 0) return translated(host, host.start_page_hint);
      return russian ? L"Аппаратное ускорение · Настройки оригинальной игры"
                     : L"Hardware acceleration · Original game configuration";
    case 2:
      // No built-in text stands behind this hint. When the host gives none, translated turns the
      // null into an empty string.
      return translated(host, host.sound_page_hint);
    case 3:
      return russian ? L"Быстрая VSync: обычная при недоступности. Отключите лимит для свободного FPS."
                     : L"Fast VSync falls back to On if unavailable. Disable the limiter for uncapped FPS.";
    case 4:
      // The built-in hint is for the page under its built-in name. Once the host names the page
      // itself, the hint is left empty.
      if (host.overhaul_page_name != nullptr) return {};
      return russian ? L"Исправления совместимости и движения NPC включены всегда."
                     : L"Compatibility and NPC movement fixes are always enabled.";
    case 5:
      // Taken by number from the shared interface texts, so its wording is changed there and not
      // in the tables above.
      return interface_text(language, kInputPageHint);
    default:
      return {};
  }
}

}  // namespace vorla::launcher
