#pragma once
// How usable one renderer is, as the startup session reports it to the
// launcher and the launcher's settings snapshot carries it.

#include <cstdint>
#include <string>

namespace vorla::launcher {

struct RendererStatus {
  // 0 not known yet (also while a check of the selection runs), 1 usable,
  // 2 to 4 not usable, by cause.
  uint8_t availability = 0;
  std::wstring text;  // shown to the user; at most 4096 characters
};

}  // namespace vorla::launcher
