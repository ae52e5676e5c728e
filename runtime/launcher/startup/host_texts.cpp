/*
 * Looks up the window's own texts by index. Each lookup picks a pair of wide strings from a
 * constexpr table, by HostText or by bridge result code, and lets the pair choose its side by
 * language. The tables are constant, so a lookup has no state and needs no order of calls.
 */
#include "runtime/launcher/startup/host_texts.h"

#include <array>

#include "runtime/launcher/language/text_pair.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher::startup::host {
namespace {

// Entries stand in the order of HostText, since the enumerator's value is the index; a new text
// takes the same position in both.
constexpr std::array<TextPair, static_cast<size_t>(HostText::kCount)> kHostTexts{{
    {L"This setting is unavailable", L"Эта настройка недоступна"},
    {L"No supported values are currently available", L"Сейчас нет поддерживаемых значений"},
    {L"Enter a value within this setting's range and step",
     L"Введите значение из диапазона этой настройки с учётом её шага"},
    {L"This value is unavailable for the selected renderer", L"Это значение недоступно для выбранного рендерера"},
    {L"Select...", L"Выберите..."},
    {L"Unavailable selection", L"Недоступный вариант"},
}};

// Shared by several result codes, and also the answer to a code beyond the table.
constexpr TextPair kNotApplied{L"This action could not be applied", L"Не удалось выполнить это действие"};
constexpr TextPair kChanged{L"Settings changed; please retry", L"Настройки изменились; повторите попытку"};

// Indexed by the bridge's result code.
constexpr std::array<TextPair, kKindRefused + 1> kResultTexts{{
    {L"", L""},
    {L"Settings owner is busy; please retry", L"Настройки сейчас заняты; повторите попытку"},
    {L"Settings queue is full; please wait", L"Очередь изменений заполнена; подождите"},
    kNotApplied,
    {L"Graphics configuration is not ready", L"Конфигурация графики ещё не готова"},
    kNotApplied,
    kChanged,
    kChanged,
    kChanged,
    kNotApplied,
    kNotApplied,
    {L"This setting is currently unavailable", L"Эта настройка сейчас недоступна"},
    kNotApplied,
    {L"Waiting for earlier settings changes", L"Ожидание предыдущих изменений настроек"},
    {L"Waiting for the settings owner", L"Ожидание обработки настроек"},
    kNotApplied,
}};

// std::array accepts fewer initialisers than its size, so a missing text is no compile error by
// itself. The empty pair for kAccepted passes.
static_assert(every_pair_present(kHostTexts) && every_pair_present(kResultTexts));

}  // namespace

const wchar_t* host_text(HostText text, uint32_t language) {
  // `text` must be below kCount, because the index is not checked here.
  return kHostTexts[static_cast<size_t>(text)].in(language);
}

const wchar_t* host_result_text(uint8_t code, uint32_t language) {
  // Code 13 reads its own entry; code 16 or 200 is past the last index, 15, and gets kNotApplied.
  return (code < kResultTexts.size() ? kResultTexts[code] : kNotApplied).in(language);
}

}  // namespace vorla::launcher::startup::host
