#pragma once
// The settings window's own texts in English and Russian: what its status
// line answers to an action the owner refused or that the window could not
// send, and the value a row shows when its snapshot names none. Every other
// text the window shows comes from the owner, already in the interface
// language. Free of platform headers.

#include <cstdint>

namespace vorla::launcher::startup::host {

enum class HostText : uint8_t {
  kSettingUnavailable,
  kNoSupportedValues,
  kEnterValueInRange,
  kValueUnavailable,
  kSelect,
  kUnavailableSelection,
  kCount,
};

// `text` in `language` (0 English, 1 Russian; English for any other).
const wchar_t* host_text(HostText text, uint32_t language);

// The status line for bridge result `code` in `language`: empty for an
// accepted action; a code above the known ones reads as an action that
// could not be applied.
const wchar_t* host_result_text(uint8_t code, uint32_t language);

}  // namespace vorla::launcher::startup::host
