/*
 * Runs a sample from command line to PNG. run_sample turns the arguments into Options and the
 * program's own option values, then run creates the device and scene, draws the frames, and reads
 * back the last one. Within the loop, Pacer delays frames against the first present, while
 * FrameTiming and the thread meter gather costs after the warm-up frames. Errors travel as
 * exceptions up to run_sample, which turns them into messages and exit codes.
 */
#include "samples/common/sample_main.h"

#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "samples/common/direct3d.h"
#include "samples/common/failure.h"
#include "samples/common/frame_readback.h"
#include "samples/common/png_writer.h"
#include "samples/common/thread_cpu.h"
#include "samples/common/window.h"

namespace vorla::demo {
namespace {

struct Options {
  Road road = kDefaultRoad;
  int frames = 60;
  double min_seconds = 0.0;
  std::filesystem::path png;
};

// A command line the program cannot run with; the text says why.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The whole text must be a decimal number: "12x" stops at the x and "" consumes nothing, so both
// give nullopt. A number too large for long comes back as LONG_MAX, which the range test refuses
// as long as high is smaller.
std::optional<long> parse_whole(const wchar_t* text, long low, long high) {
  wchar_t* end = nullptr;
  const long value = std::wcstol(text, &end, 10);
  if (end == text || *end != L'\0' || value < low || value > high) return std::nullopt;
  return value;
}

std::optional<double> parse_seconds(const wchar_t* text) {
  wchar_t* end = nullptr;
  const double value = std::wcstod(text, &end);
  // Written as a negated range so that NaN, which wcstod accepts as "nan", fails both comparisons
  // and is refused.
  if (end == text || *end != L'\0' || !(value >= 0.0 && value <= 600.0)) return std::nullopt;
  return value;
}

std::string narrow(const std::wstring& text) { return std::filesystem::path(text).string(); }

// Arguments are read in name and value pairs, and a repeated option takes its last value. Shared
// options go into the result; the sample's own are written into program.options, so the caller
// must hand the same program on to run.
Options parse_options(SampleProgram& program, int argc, wchar_t** argv) {
  Options options;
  options.frames = program.default_frames;
  options.png = std::filesystem::path(program_folder()) / (std::string(program.name) + ".png");
  // The empty text marks an error for which run_sample prints the usage line alone.
  const UsageError usage("");
  for (int i = 1; i < argc; ++i) {
    const std::wstring name = argv[i];
    if (i + 1 >= argc) throw usage;
    const wchar_t* value = argv[++i];
    if (name == L"--backend") {
      const std::optional<Road> road = parse_road(value);
      if (!road) {
        throw UsageError("unknown back end '" + narrow(value) +
                         "': --backend takes vulkan, native or system");
      }
      options.road = *road;
    } else if (name == L"--frames") {
      const std::optional<long> frames = parse_whole(value, 1, 100000);
      if (!frames) throw usage;
      options.frames = static_cast<int>(*frames);
    } else if (name == L"--min-seconds") {
      const std::optional<double> seconds = parse_seconds(value);
      if (!seconds) throw usage;
      options.min_seconds = *seconds;
    } else if (name == L"--png") {
      options.png = std::filesystem::absolute(value);
    } else {
      SampleOption* own = nullptr;
      for (SampleOption& option : program.options) {
        if (name == option.name) own = &option;
      }
      // An unknown name leaves own null and parsed empty, so the throw below also guards the write
      // through own.
      const std::optional<long> parsed =
          own != nullptr ? parse_whole(value, own->low, own->high) : std::nullopt;
      if (!parsed) throw usage;
      own->value = *parsed;
    }
  }
  return options;
}

void print_usage(const SampleProgram& program) {
  std::fprintf(stderr,
               "usage: %s [--backend vulkan|native|system] [--frames N] [--min-seconds S] "
               "[--png PATH]",
               program.name);
  for (const SampleOption& option : program.options) {
    std::fprintf(stderr, " [%ls %ld..%ld]", option.name, option.low, option.high);
  }
  std::fprintf(stderr, "\n");
}

// Fails before any frame is drawn when the PNG could not be written: a long
// run should not end in an error it could have met at the start. A file
// made only for the check is removed again.
void check_png_writable(const std::filesystem::path& png) {
  // OPEN_ALWAYS opens an existing file without truncating it, so an earlier PNG survives the
  // check.
  const HANDLE file = CreateFileW(png.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    wchar_t reason[256] = L"";
    FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                   reason, 256, nullptr);
    std::wstring text = reason;
    // System messages end in a line break, which would split the error over two lines.
    while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
      text.pop_back();
    }
    throw std::runtime_error("cannot write the PNG " + png.string() + ": " + narrow(text) +
                             " (error " + std::to_string(error) + ")");
  }
  // On success OPEN_ALWAYS still sets the last error, to ERROR_ALREADY_EXISTS for a file that was
  // there. It must be read before CloseHandle, which may change it.
  const bool made_here = GetLastError() != ERROR_ALREADY_EXISTS;
  CloseHandle(file);
  if (made_here) DeleteFileW(png.wstring().c_str());
}

// Ties COM to a scope. If the constructor throws, the destructor does not run, so CoUninitialize
// matches a successful start. In run it is declared ahead of the device, window and scene and is
// therefore destroyed after them.
class ComApartment {
 public:
  ComApartment() { check(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), "CoInitializeEx"); }
  ~ComApartment() { CoUninitialize(); }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;
};

int64_t now() {
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  return counter.QuadPart;
}

double ticks_per_millisecond() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart) / 1000.0;
}

// Holds each present back until its share of the requested span has passed
// since the first one. Only the pace changes, never the pictures.
class Pacer {
 public:
  // There is one gap fewer than there are frames: 61 frames over 3 seconds give 3000 / 60 = 50 ms
  // a step. A single frame has no gap and is not delayed.
  Pacer(int frames, double min_seconds) : ticks_per_millisecond_(ticks_per_millisecond()) {
    ticks_per_step_ = frames > 1 ? min_seconds * 1000.0 * ticks_per_millisecond_ /
                                       static_cast<double>(frames - 1)
                                 : 0.0;
  }

  void wait_before_present(int frame) const {
    if (frame == 0 || ticks_per_step_ <= 0.0) return;
    // Due times count from the first present, not the previous one, so a late frame does not push
    // back those after it.
    const double due = static_cast<double>(first_present_) + ticks_per_step_ * frame;
    for (;;) {
      const double left = due - static_cast<double>(now());
      if (left <= 0.0) return;
      // The cast rounds down, so 1 is added: 0.4 ms left sleeps for 1 ms instead of spinning on
      // Sleep(0). The loop then checks the clock again in case the sleep ended early.
      Sleep(static_cast<DWORD>(left / ticks_per_millisecond_) + 1);
    }
  }

  // Must be called after frame 0 is presented and before the wait for frame 1, which measures from
  // this time.
  void presented(int frame) {
    if (frame == 0) first_present_ = now();
  }

 private:
  double ticks_per_millisecond_;
  double ticks_per_step_ = 0.0;
  int64_t first_present_ = 0;
};

// The game thread's time inside Direct3D 8 (the scene's calls and Present;
// the scene computes nothing heavy between its calls) and the whole frame,
// over the frames after the first quarter, which carry first-use costs.
class FrameTiming {
 public:
  // The division rounds the quarter up: 60 frames skip 15 and time 45, and 2 frames skip 1. A
  // single frame is timed itself, so there is a number to print.
  explicit FrameTiming(int frames) : first_timed_(frames > 1 ? (frames + 3) / 4 : 0) {}

  int first_timed() const { return first_timed_; }

  void add(int frame, int64_t call_ticks, int64_t frame_ticks) {
    if (frame < first_timed_) return;
    ++frames_;
    call_ticks_ += call_ticks;
    frame_ticks_ += frame_ticks;
  }

  void print(const char* name, int draws_per_frame) const {
    if (frames_ == 0) return;
    const double per_ms = ticks_per_millisecond();
    // A scene may report no draws; the per-draw figure is then printed as 0 instead of dividing by
    // zero.
    const double draws = static_cast<double>(frames_) * draws_per_frame;
    std::printf("%s: timing frames=%d draws_per_frame=%d d3d8_us_per_draw=%.3f frame_ms=%.3f\n",
                name, frames_, draws_per_frame,
                draws > 0 ? static_cast<double>(call_ticks_) * 1000.0 / per_ms / draws : 0.0,
                static_cast<double>(frame_ticks_) / per_ms / frames_);
  }

 private:
  int first_timed_;
  int frames_ = 0;
  int64_t call_ticks_ = 0;
  int64_t frame_ticks_ = 0;
};

// Locals are destroyed in reverse order, so the scene goes before the window, the window before
// direct3d, and COM last. Keep that in mind when moving a declaration.
void run(const SampleProgram& program, const Options& options) {
  check_png_writable(options.png);
  const ComApartment apartment;
  // Direct3D first, as in the game: the startup session runs before its window exists.
  Direct3D direct3d(options.road, program_folder());
  std::printf("%s: road %s: %s\n", program.name, road_name(options.road),
              direct3d.back_end().c_str());
  std::fflush(stdout);
  DemoWindow window(program.width, program.height);
  direct3d.create_device(window.handle(), program.width, program.height);
  IDirect3DDevice8* device = direct3d.device();
  const std::unique_ptr<SampleScene> scene = program.make_scene(device, program.options);
  Pacer pacer(options.frames, options.min_seconds);
  FrameTiming timing(options.frames);

  // Per-thread CPU over the timed frames but the last, whose read-back is
  // no cost of its draws.
  std::optional<ThreadCpuMeter> threads;
  std::optional<ThreadCpuTotals> thread_totals;
  // With 60 frames, timing starts at 15 and the meter covers 15 to 58, which is 44 frames. With 1
  // or 2 frames this is 0 and no meter is created.
  const int metered_frames = options.frames - 1 - timing.first_timed();

  std::optional<Image> image;
  for (int frame = 0; frame < options.frames; ++frame) {
    // Both meter steps come before frame_start, so the cost of taking snapshots stays out of the
    // frame time.
    if (metered_frames > 0 && frame == timing.first_timed()) threads.emplace();
    if (threads && frame == options.frames - 1) thread_totals = threads->since_start();
    const int64_t frame_start = now();
    // Closing the window ends the run as a failure, and no PNG is written.
    if (!window.pump_messages()) throw CallFailed("the window (closed by the user)", E_ABORT);
    pacer.wait_before_present(frame);
    const int64_t render_start = now();
    scene->render(frame);
    const int64_t render_end = now();
    // The finished frame, before Present can discard it; not timed.
    if (frame == options.frames - 1) image = read_back_buffer(device);
    const int64_t present_start = now();
    check(device->Present(nullptr, nullptr, nullptr, nullptr), "Present");
    const int64_t present_end = now();
    pacer.presented(frame);
    // The frame time leaves out the read-back but includes message handling and the pacing wait.
    // With the start at 0, rendering from 2 to 10 and Present from 40 to 45, the calls take 8 + 5
    // = 13 and the frame 45 - 30 = 15.
    timing.add(frame, (render_end - render_start) + (present_end - present_start),
               (present_end - frame_start) - (present_start - render_end));
  }
  // The image is set in the last pass of the loop, so at least one frame must run. --frames
  // enforces that; a program's default_frames has to be 1 or more as well.
  write_png(*image, options.png);
  std::printf("%s: %d frames of %d draws drawn by %s, back buffer format %d\n", program.name,
              options.frames, scene->draws_per_frame(), direct3d.back_end().c_str(),
              static_cast<int>(direct3d.back_buffer_format()));
  timing.print(program.name, scene->draws_per_frame());
  // The divisor counts the metered frames, not all timed ones, to match the span of the totals.
  print_thread_cpu(program.name, thread_totals,
                   static_cast<double>(metered_frames) * scene->draws_per_frame());
}

}  // namespace

std::wstring program_folder() {
  std::wstring path(32768, L'\0');
  // The buffer starts at the longest path Windows allows and is cut to the returned length, which
  // drops the unused zeros.
  path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return std::filesystem::path(path).parent_path().wstring();
}

// The program is taken by value, so parsing can store option values in this copy without touching
// the caller's.
int run_sample(SampleProgram program, int argc, wchar_t** argv) {
  Options options;
  try {
    options = parse_options(program, argc, argv);
  } catch (const UsageError& error) {
    if (*error.what() != '\0') std::fprintf(stderr, "%s: %s\n", program.name, error.what());
    print_usage(program);
    return 2;
  }
  // Parsing has its own try block above, which keeps exit code 2 for bad arguments and 1 for
  // failures while running.
  try {
    run(program, options);
    std::printf("PNG: %ls\n", options.png.wstring().c_str());
    return 0;
  } catch (const CallFailed& failure) {
    std::fprintf(stderr, "%s: %s failed: HRESULT 0x%08lX\n", program.name, failure.what(),
                 static_cast<unsigned long>(failure.result()));
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s: %s\n", program.name, failure.what());
  }
  return 1;
}

}  // namespace vorla::demo
