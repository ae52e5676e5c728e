#pragma once
// What the configuration owner hands to the settings window's thread when it
// starts it, the checks both the start and a later change of texts pass,
// and where the window goes on its monitor. Free of platform headers.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/launcher/startup/host_layout.h"
#include "runtime/launcher/startup/host_presentation.h"

namespace vorla::launcher::startup::host {

class Icon;  // owns a copy of the host executable's icon

struct HostConfiguration {
  Presentation presentation;
  std::wstring ui_face;
  std::wstring title_face;
  std::wstring heading_face;
  std::wstring secondary_face;
  std::vector<std::vector<uint8_t>> font_payloads;  // font files installed privately
  std::shared_ptr<Icon> icon;
  uint32_t width = 1000;  // preferred client size at 96 DPI
  uint32_t height = 700;
  bool show = true;
};

inline constexpr size_t kMostPresentationCharacters = 8192;
inline constexpr size_t kMostFontPayloads = 16;
inline constexpr size_t kMostFontPayloadBytes = 16777216;

// The required texts are not empty, none holds a NUL and all 28 together
// have at most 8192 characters.
bool validate_presentation(const Presentation& presentation);
// The texts, a size of 640 to 8192 by 480 to 8192, face names shorter than
// 32 characters, at most 16 non-empty font payloads of 16 MiB together.
bool validate_host_configuration(const HostConfiguration& configuration);

// Where the window goes in a work area: its size follows the preferred size
// at `dpi` within the work area less a margin; a position of the smallest
// 32-bit integer means centred; the window starts inside the work area and,
// where it fits, ends inside it.
Rect place_host_window(const Rect& work_area, int32_t x, int32_t y, uint32_t dpi, uint32_t width, uint32_t height);

}  // namespace vorla::launcher::startup::host
