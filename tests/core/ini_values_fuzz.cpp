// The parsers of the configuration file's values on arbitrary text: each
// refuses or gives a value within its rule. Input: a byte choosing the
// parser, then the text, as UTF-16 code units (the configuration file is
// read wide) or, for the profiling switches, as the narrow bytes they are
// compared as.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/artwork/fonts/game_font_rules.h"
#include "runtime/core/profiling_settings.h"
#include "runtime/core/window/presentation_rules.h"
#include "runtime/entry/ir_host_options.h"
#include "runtime/launcher/settings/display_mode_text.h"

namespace {

void check(bool condition) {
  if (!condition) __builtin_trap();
}

enum Parser : uint8_t {
  kFpsLimit,
  kExecutionMode,
  kGpuPreference,
  kProfilingSwitch,
  kConsoleScale,
  kFontOverride,
  kModeText,
  kParsers,
};

std::wstring wide_text(const uint8_t* data, size_t size) {
  std::wstring text;
  for (size_t i = 0; i + 1 < size; i += 2) text.push_back(static_cast<wchar_t>(data[i] | data[i + 1] << 8));
  return text;
}

bool digits_only(std::wstring_view text) {
  for (const wchar_t c : text)
    if (c < L'0' || c > L'9') return false;
  return !text.empty();
}

bool ends_with(std::wstring_view text, std::wstring_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::wstring text = wide_text(data + 1, size - 1);
  switch (data[0] % kParsers) {
    case kFpsLimit:
      if (const auto limit = vorla::parse_fps_limit(text)) check(*limit <= 1000 && digits_only(text));
      break;
    case kExecutionMode:
      if (const auto mode = vorla::parse_execution_mode(text))
        check(text.size() == 6 && (*mode == vorla::kExecutionInline || *mode == vorla::kExecutionWorker));
      break;
    case kGpuPreference:
      if (const auto preference = vorla::normalize_gpu_preference(text))
        check(*preference == L"auto" || preference->size() == 32);
      break;
    case kProfilingSwitch: {
      const std::string_view narrow(reinterpret_cast<const char*>(data + 1), size - 1);
      if (const auto mode = vorla::parse_profiling_switch(narrow))
        check(*mode == vorla::kProfilingInherit || *mode == vorla::kProfilingOn || *mode == vorla::kProfilingOff);
      break;
    }
    case kConsoleScale:
      if (const auto scale = vorla::artwork::parse_console_scale(text))
        check(std::isfinite(*scale) && *scale >= 0.25f && *scale <= 1.5f);
      break;
    case kFontOverride: {
      const std::wstring path = vorla::artwork::resolve_font_override_path(text, L"C:\\Games\\Max Payne 2\\VORLA.ini");
      check(path.empty() == text.empty() && ends_with(path, text));
      break;
    }
    case kModeText:
      // What is read back is what the writer of the text would write.
      if (const auto mode = vorla::launcher::parse_mode_text(text))
        check(vorla::launcher::parse_mode_text(vorla::launcher::mode_text(*mode)) == mode);
      break;
  }
  return 0;
}
