/*
 * Holds the interface texts as two parallel lists, one for each language, and looks them up by
 * number. Code and text lookups go through one row search that falls back to English, so an
 * unknown language still gives a usable result. The second part reads a Play label: it drops
 * decoration and case, then compares the rest with the known words.
 */
#include "runtime/launcher/language/interface_texts.h"

#include <array>
#include <string>

namespace vorla::launcher {
namespace {

struct InterfaceTexts {
  uint32_t language;
  const char* code;
  // The position is the number that callers pass, so both languages must list their texts in the
  // same order. A new text goes in at the same place in both lists, and kInterfaceTextCount grows
  // with it.
  std::array<const wchar_t*, kInterfaceTextCount> texts;
};

constexpr std::array<InterfaceTexts, 2> kInterfaceTexts{{
    {kLanguageEnglish,
     "en",
     {L"&Monitor:",
      L"VORLA Settings",
      L"Disable letterbox in cutscenes",
      L"OK",
      L"Cancel",
      L"Could not save settings. Check that the game folder is writable.",
      L"Fullscreen mode:",
      L"Borderless Fullscreen",
      L"Exclusive Fullscreen",
      L"VSync",
      L"Frame limiter",
      L"",
      L"Choose an FPS limit from the list.",
      L"Video settings",
      L"VORLA language:",
      L"Auto (game language)",
      L"VORLA UI and replacement labels; game archives unchanged.",
      L"Overhaul",
      L"Remastered fonts and UI",
      L"Sharper text and HUD icons.",
      L"GTAO ambient occlusion (experimental)",
      L"GTAO view:",
      L"Game + GTAO",
      L"Occlusion",
      L"Linear depth",
      L"Normals",
      L"AO resolution; depth-guided upscale.",
      L"Ragdoll collisions",
      L"Mouse",
      L"Raw mouse input (no smoothing)",
      L"DPI target:",
      L"Sensitivity multiplier:",
      L"Lock axes (link in-game sliders)",
      L"Use the DPI configured on your mouse.",
      L"DPI target: 100–64000. Sensitivity: 1–1000%.",
      L"Unstick scripted NPCs (experimental)",
      L"Normal source",
      L"Deferred effects (experimental)",
      L"GTAO quality:",
      L"Quarter resolution",
      L"Half resolution",
      L"Full resolution",
      L"Diagnostics:",
      L"Overlay",
      L"Diagnostics",
      L"No diagnostics",
      L"Off",
      L"On",
      L"Fast",
      L"Game setting"}},
    {kLanguageRussian,
     "ru",
     {L"&Монитор:",
      L"Настройки VORLA",
      L"Убрать чёрные полосы в кат-сценах",
      L"ОК",
      L"Отмена",
      L"Не удалось сохранить настройки. Проверьте доступ к папке игры.",
      L"Полноэкранный режим:",
      L"Без рамки",
      L"Эксклюзивный",
      L"Вертикальная синхронизация",
      L"Ограничение FPS",
      L"",
      L"Выберите ограничение FPS из списка.",
      L"Настройки видео",
      L"Язык VORLA:",
      L"Авто (язык игры)",
      L"Интерфейс VORLA и подписи; архивы игры не меняются.",
      L"Улучшения",
      L"Обновлённые шрифты и интерфейс",
      L"Чёткий текст и значки HUD.",
      L"Затенение GTAO (эксперимент)",
      L"Вид GTAO:",
      L"Игра + GTAO",
      L"Затенение",
      L"Линейная глубина",
      L"Нормали",
      L"Разрешение AO; масштабирование по глубине.",
      L"Столкновения тел",
      L"Мышь",
      L"Прямой ввод мыши (без сглаживания)",
      L"Целевой DPI:",
      L"Множитель чувствительности:",
      L"Связать оси (ползунки в меню игры)",
      L"DPI из настроек мыши.",
      L"Целевой DPI: 100–64000. Чувствительность: 1–1000%.",
      L"Помощь застрявшим NPC (эксперимент)",
      L"Источник нормалей",
      L"Отложенные эффекты (эксперимент)",
      L"Качество GTAO:",
      L"Четверть разрешения",
      L"Половина разрешения",
      L"Полное разрешение",
      L"Диагностика:",
      L"Оверлей",
      L"Диагностика",
      L"Без диагностики",
      L"Выкл.",
      L"Вкл.",
      L"Быстрая",
      L"Как в игре"}},
}};

// A list shorter than the count ends in null pointers, which this finds at compile time. It cannot
// notice two texts that changed places. The row order is checked because texts_of falls back to
// row 0 as English.
constexpr bool every_text_present() {
  for (const InterfaceTexts& entry : kInterfaceTexts)
    for (const wchar_t* text : entry.texts)
      if (text == nullptr) return false;
  return kInterfaceTexts[0].language == kLanguageEnglish && kInterfaceTexts[1].language == kLanguageRussian;
}
static_assert(every_text_present());

const InterfaceTexts& texts_of(uint32_t language) {
  for (const InterfaceTexts& entry : kInterfaceTexts)
    if (entry.language == language) return entry;
  // English for a language that has no row, so callers need not check the value first.
  return kInterfaceTexts[0];
}

// Lower case for the letters the labels use: Latin and Cyrillic.
wchar_t fold(wchar_t c) {
  // In both ranges the small letter lies 0x20 above the capital: U+0418 becomes U+0438.
  if ((c >= L'A' && c <= L'Z') || (c >= 0x0410 && c <= 0x042F)) return static_cast<wchar_t>(c + 0x20);
  // This Cyrillic block is 0x50 away from its small letters: U+0401 becomes U+0451.
  if (c >= 0x0400 && c <= 0x040F) return static_cast<wchar_t>(c + 0x50);
  return c;
}

// Besides ASCII white space this covers the no-break space, U+2000 and the ideographic space.
bool blank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n' || c == L'\v' || c == L'\f' || c == 0x00A0 ||
         c == 0x2000 || c == 0x3000;
}

}  // namespace

const wchar_t* interface_text(uint32_t language, size_t n) {
  // Tested before the lookup, because the array access itself does not check its index.
  if (n >= kInterfaceTextCount) return L"";
  return texts_of(language).texts[n];
}

const char* language_code(uint32_t language) { return texts_of(language).code; }

// Does not use the table: a language other than Russian gets the Western code page.
uint32_t language_codepage(uint32_t language) { return language == kLanguageRussian ? 1251 : 1252; }

ClassifiedLabel classify_play_label(std::wstring_view text) {
  std::wstring folded;
  // The ampersand marks the access key in a button's text. Blanks are dropped anywhere, not only
  // at the ends, so "&Play " becomes "play" and "P l a y" matches as well.
  for (const wchar_t c : text)
    if (c != L'&' && !blank(c)) folded += fold(c);
  // The whole label has to match: "Play game" folds to "playgame" and is not found.
  if (folded == L"play") return {true, kLanguageEnglish};
  if (folded == L"игра" || folded == L"играть") return {true, kLanguageRussian};
  return {};
}

}  // namespace vorla::launcher
