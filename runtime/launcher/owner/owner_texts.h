#pragma once
// The configuration owner's own texts in English and Russian, chosen by the
// interface language at the moment they are read, and the page texts the
// settings window shows.

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorla::launcher {

enum class OwnerText : uint8_t {
  kGraphicsApi,
  kVulkan,
  kNativeRenderer,
  kDisplay,
  kRenderingGpu,
  kAutomaticGpu,
  kUseAutomaticGpu,
  kSelectFirstDisplay,
  kRetryGraphics,
  kOpenOriginalSettings,
  kChecking,
  kWaitingForCapability,
  kRendererUnavailable,
  kUsingNative,
  kSettingNotSaved,
  kWaitingForOriginalLauncher,
  kWaitingForOriginalSave,
  kSettingsAvailableMeanwhile,
  kWaitingForOriginalGraphics,
  kDiscoveryPending,
  kNoMatchingCatalog,
  kRestoringOriginal,
  kUnavailableHere,
  kNoneSelected,
  kSelect,
  kNoChoices,
  kChooseResolution,
  kCancelChanges,
  kSave,
  kPlay,
  kExit,
  kPreparingGraphics,
  // The notices of the status line.
  kSettingsSaved,
  kChangesDiscarded,
  kSavingOriginal,
  kCouldNotSaveSettings,
  kCouldNotSaveLanguage,
  kCouldNotSaveFiltering,
  kCouldNotSaveGraphics,
  kCouldNotSaveAutomaticGpu,
  kCouldNotSaveDisplay,
  kCouldNotOpenOriginal,
  kOriginalNotAttached,
  kCouldNotRequestOriginalSave,
  kCouldNotConfirmOriginalSave,
  kOriginalSaveCancelled,
  kOriginalNotSaved,
  kCouldNotDiscardOriginal,
  kCouldNotSaveOriginalForPlay,
  kCouldNotApplyPlay,
  kRendererNotApplied,
  kNoDisplayBinding,
  kDisplayUnavailable,
  kCount,
};

// `text` in `language` (0 English, 1 Russian; English for any other).
const wchar_t* owner_text(OwnerText text, uint32_t language);
// `text` in the interface language of the moment.
const wchar_t* owner_text(OwnerText text);

struct LauncherHostDescription;

// The pages of the settings window, 0 to 5, with the names and hints the
// host record gives; empty for other pages.
std::wstring page_title_text(const LauncherHostDescription& host, uint32_t page, uint32_t language);
std::wstring page_subtitle_text(uint32_t page, uint32_t language);
std::wstring page_hint_text(const LauncherHostDescription& host, uint32_t page, uint32_t language);

}  // namespace vorla::launcher
