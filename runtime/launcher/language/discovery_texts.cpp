/*
 * Turns a report about graphics discovery into display text at the moment it is shown. The
 * report's identifier picks a row of a constant table, the language picks the column, and the
 * report's two numbers replace the markers in a copy of that text. The table is checked at compile
 * time, so the lookup at run time needs nothing more than a bounds test.
 */
#include "runtime/launcher/language/discovery_texts.h"

#include <array>
#include <string_view>

#include "runtime/launcher/language/text_pair.h"

namespace vorla::launcher {
namespace {

// A failure's numbers stand where its text says {stage} and {error}.
constexpr std::array<IdText<DiscoveryText>, static_cast<size_t>(DiscoveryText::kCount)> kTexts{{
    {DiscoveryText::kNone, L"", L""},
    {DiscoveryText::kCheckingSupport, L"Checking graphics support...", L"Проверка поддержки графики..."},
    {DiscoveryText::kUnavailableOnDisplay, L"This renderer is unavailable on the selected display.",
     L"Этот рендерер недоступен на выбранном мониторе."},
    {DiscoveryText::kTimedOut, L"Graphics discovery timed out. Other launcher settings remain available.",
     L"Проверка графики не завершилась вовремя. Остальные настройки лаунчера по-прежнему доступны."},
    {DiscoveryText::kCancelled, L"Graphics discovery was cancelled.", L"Проверка графики отменена."},
    {DiscoveryText::kFailed, L"Graphics discovery failed (stage {stage}, error {error}).",
     L"Сбой проверки графики (этап {stage}, ошибка {error})."},
    {DiscoveryText::kNativeUnavailableOnDisplay, L"Native D3D8 is unavailable on the selected display.",
     L"Исходный рендерер D3D8 недоступен на выбранном мониторе."},
    {DiscoveryText::kCatalogNotAdmitted,
     L"The graphics catalog could not be admitted. Change a graphics setting to retry.",
     L"Не удалось принять графический каталог. Измените настройку графики, чтобы повторить попытку."},
    {DiscoveryText::kNoFrontendAdapter, L"The selected OS display has no matching frontend adapter.",
     L"Для выбранного монитора ОС нет подходящего графического адаптера."},
    {DiscoveryText::kSelectionRefused, L"Renderer selection was refused by its owner.", L"Выбор рендерера отклонён."},
    {DiscoveryText::kWaitingForConfigurationHandlers, L"Waiting for the original game configuration handlers.",
     L"Ожидание обработчиков исходных настроек игры."},
    {DiscoveryText::kWorkerStopped, L"The graphics discovery worker stopped unexpectedly.",
     L"Фоновая проверка графики неожиданно остановилась."},
    {DiscoveryText::kRequestRefused, L"Graphics discovery could not accept this request.",
     L"Проверка графики не смогла принять этот запрос."},
    {DiscoveryText::kWorkerNotStarted, L"The graphics discovery worker could not start.",
     L"Не удалось запустить фоновую проверку графики."},
}};

// Row i must hold identifier i and both texts. An identifier added without its row leaves a
// value-initialised row with null texts, which stops the build here instead of showing the wrong
// message.
static_assert(indexed_by_id(kTexts), "the table is indexed by the enumeration");

// Replaces the first occurrence only and leaves a text without the marker as it is, so
// discovery_text can call it for each row. Stage 3 and error -5 end up as "(stage 3, error -5)".
void fill_in(std::wstring& text, std::wstring_view field, int32_t value) {
  const size_t at = text.find(field);
  if (at != std::wstring::npos) text.replace(at, field.size(), std::to_wstring(value));
}

}  // namespace

std::wstring discovery_text(const DiscoveryMessage& message, uint32_t language) {
  const size_t index = static_cast<size_t>(message.text);
  // kCount, or a number cast from elsewhere, would index past the last row.
  if (index >= kTexts.size()) return {};
  std::wstring text = kTexts[index].in(language);
  fill_in(text, L"{stage}", message.stage);
  fill_in(text, L"{error}", message.error);
  return text;
}

// Only the identifier decides: with kNone the stage and error of the message are ignored.
std::wstring shown_discovery_text(const std::wstring& own, const DiscoveryMessage& message, uint32_t language) {
  return message.text == DiscoveryText::kNone ? own : discovery_text(message, language);
}

}  // namespace vorla::launcher
