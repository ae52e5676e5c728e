// demo_scene: renders a small Direct3D 8 scene for a fixed number of frames
// and writes the last one as PNG.
//   demo_scene [--frames N] [--min-seconds S] [--png PATH]
// --min-seconds spreads the presents over at least S seconds without
// changing what is drawn: every frame's image depends on its index alone.
// Exit code 0 on success; otherwise one line on stderr names the failing
// call and its HRESULT.

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <string>

#include "samples/demo_scene/direct3d.h"
#include "samples/demo_scene/failure.h"
#include "samples/demo_scene/frame_readback.h"
#include "samples/demo_scene/png_writer.h"
#include "samples/demo_scene/scene.h"
#include "samples/demo_scene/window.h"

namespace vorla::demo {
namespace {

constexpr UINT kWidth = 640;
constexpr UINT kHeight = 480;

struct Options {
  int frames = 60;
  double min_seconds = 0.0;
  std::filesystem::path png;
};

std::filesystem::path program_folder() {
  std::wstring path(32768, L'\0');
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path();
}

std::optional<long> parse_whole(const wchar_t* text, long low, long high) {
  wchar_t* end = nullptr;
  const long value = std::wcstol(text, &end, 10);
  if (end == text || *end != L'\0' || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(const wchar_t* text) {
  wchar_t* end = nullptr;
  const double value = std::wcstod(text, &end);
  if (end == text || *end != L'\0' || !(value >= 0.0 && value <= 600.0)) return std::nullopt;
  return value;
}

std::optional<Options> parse_options(int argc, wchar_t** argv) {
  Options options;
  options.png = program_folder() / L"demo_scene.png";
  for (int i = 1; i < argc; ++i) {
    const std::wstring name = argv[i];
    if (i + 1 >= argc) return std::nullopt;
    const wchar_t* value = argv[++i];
    if (name == L"--frames") {
      const std::optional<long> frames = parse_whole(value, 1, 100000);
      if (!frames) return std::nullopt;
      options.frames = static_cast<int>(*frames);
    } else if (name == L"--min-seconds") {
      const std::optional<double> seconds = parse_seconds(value);
      if (!seconds) return std::nullopt;
      options.min_seconds = *seconds;
    } else if (name == L"--png") {
      options.png = std::filesystem::absolute(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

class ComApartment {
 public:
  ComApartment() { check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx"); }
  ~ComApartment() { CoUninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

// Holds each present back until its share of the requested span has passed
// since the first one. Only the pace changes, never the pictures.
class Pacer {
 public:
  Pacer(int frames, double min_seconds) {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    ticks_per_millisecond_ = static_cast<double>(frequency.QuadPart) / 1000.0;
    ticks_per_step_ = frames > 1 ? min_seconds * 1000.0 * ticks_per_millisecond_ /
                                       static_cast<double>(frames - 1)
                                 : 0.0;
  }

  void wait_before_present(int frame) const {
    if (frame == 0 || ticks_per_step_ <= 0.0) return;
    const double due = static_cast<double>(first_present_) + ticks_per_step_ * frame;
    for (;;) {
      const double left = due - static_cast<double>(now());
      if (left <= 0.0) return;
      Sleep(static_cast<DWORD>(left / ticks_per_millisecond_) + 1);
    }
  }

  void presented(int frame) {
    if (frame == 0) first_present_ = now();
  }

 private:
  static int64_t now() {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return counter.QuadPart;
  }

  double ticks_per_millisecond_ = 1.0;
  double ticks_per_step_ = 0.0;
  int64_t first_present_ = 0;
};

std::filesystem::path run(const Options& options) {
  const ComApartment apartment;
  DemoWindow window(kWidth, kHeight);
  const Direct3D direct3d(window.handle(), kWidth, kHeight);
  IDirect3DDevice8* device = direct3d.device();
  Scene scene(device);
  Pacer pacer(options.frames, options.min_seconds);

  std::optional<Image> image;
  for (int frame = 0; frame < options.frames; ++frame) {
    if (!window.pump_messages()) throw CallFailed("the window (closed by the user)", E_ABORT);
    scene.render(frame);
    if (frame == options.frames - 1) {
      // The finished frame, before Present can discard it.
      try {
        image = read_back_buffer(device);
      } catch (const CallFailed& failure) {
        std::printf("demo_scene: %s returned 0x%08lX; reading the front buffer instead\n",
                    failure.what(), static_cast<unsigned long>(failure.result()));
      }
    }
    pacer.wait_before_present(frame);
    check(device->Present(nullptr, nullptr, nullptr, nullptr), "Present");
    pacer.presented(frame);
  }
  if (!image) image = read_front_buffer(device, window.handle());
  write_png(*image, options.png);
  std::printf("demo_scene: %d frames of %d draws, back buffer format %d\n", options.frames,
              scene.draws_per_frame(), static_cast<int>(direct3d.back_buffer_format()));
  return options.png;
}

}  // namespace
}  // namespace vorla::demo

int wmain(int argc, wchar_t** argv) {
  using namespace vorla::demo;
  const std::optional<Options> options = parse_options(argc, argv);
  if (!options) {
    std::fprintf(stderr, "usage: demo_scene [--frames N] [--min-seconds S] [--png PATH]\n");
    return 2;
  }
  try {
    const std::filesystem::path png = run(*options);
    std::printf("PNG: %ls\n", png.wstring().c_str());
    return 0;
  } catch (const CallFailed& failure) {
    std::fprintf(stderr, "demo_scene: %s failed: HRESULT 0x%08lX\n", failure.what(),
                 static_cast<unsigned long>(failure.result()));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "demo_scene: %s\n", failure.what());
  }
  return 1;
}
