// The demo scene on its three roads to Direct3D 8: the runtime's Native and
// Vulkan back ends, reached through the startup export as the game reaches
// them, and the system's own Direct3D 8 without the runtime. Forwarding must
// be exact, so the Native road's last frame matches the system's pixel for
// pixel; the Vulkan road draws for itself and must match within a tolerance.

#include <windows.h>

#include <wincodec.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "samples/common/com_ptr.h"
#include "samples/common/image.h"
#include "samples/common/png_writer.h"
#include "samples/demo_scene/scene.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using demo::ComPtr;
using demo::Image;
using testing::read_file;
using testing::ScratchFolder;
using testing::test_program_folder;

std::filesystem::path build_folder() { return test_program_folder().parent_path().parent_path(); }

struct ProgramResult {
  unsigned long exit_code = 0;
  std::string output;  // stdout and stderr together
};

// Runs `program` in `folder` (its working folder too) and waits for it.
ProgramResult run_program(const std::filesystem::path& program, const std::wstring& arguments,
                          const std::filesystem::path& folder) {
  // A file, not a pipe: a process Wine starts for the program's first window
  // inherits the handle and may outlive the program.
  const std::filesystem::path output_path = folder / "output.txt";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE output = CreateFileW(output_path.wstring().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                              CREATE_ALWAYS, 0, nullptr);
  EXPECT_NE(output, INVALID_HANDLE_VALUE);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = output;
  startup.hStdError = output;
  std::wstring command = L"\"" + program.wstring() + L"\" " + arguments;
  PROCESS_INFORMATION process{};
  const BOOL started =
      CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr, TRUE, 0,
                     nullptr, folder.wstring().c_str(), &startup, &process);
  CloseHandle(output);
  ProgramResult result;
  if (!started) {
    ADD_FAILURE() << "CreateProcessW failed: " << GetLastError();
    return result;
  }
  // Only a guard against a hang; nothing here depends on how long it takes.
  if (WaitForSingleObject(process.hProcess, 5 * 60 * 1000) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
    WaitForSingleObject(process.hProcess, INFINITE);
    ADD_FAILURE() << program.filename().string() << " did not finish";
  }
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.output = read_file(output_path);
  return result;
}

class ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
  ~ComApartment() {
    if (SUCCEEDED(result_)) CoUninitialize();
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// Decodes a PNG with the system's own decoder; empty on any failure, with
// the failing step recorded.
Image decode_png(const std::filesystem::path& path) {
  const ComApartment apartment;
  Image image;
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  const auto ok = [&](HRESULT hr, const char* step) {
    EXPECT_EQ(hr, S_OK) << step << " for " << path.string();
    return SUCCEEDED(hr);
  };
  UINT width = 0;
  UINT height = 0;
  if (!ok(CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                           IID_IWICImagingFactory, factory.put_void()),
          "CoCreateInstance") ||
      !ok(factory->CreateDecoderFromFilename(path.wstring().c_str(), nullptr, GENERIC_READ,
                                             WICDecodeMetadataCacheOnDemand, decoder.put()),
          "CreateDecoderFromFilename") ||
      !ok(decoder->GetFrame(0, frame.put()), "GetFrame") ||
      !ok(factory->CreateFormatConverter(converter.put()), "CreateFormatConverter") ||
      !ok(converter->Initialize(frame.get(), GUID_WICPixelFormat32bppBGRA,
                                WICBitmapDitherTypeNone, nullptr, 0.0,
                                WICBitmapPaletteTypeCustom),
          "IWICFormatConverter::Initialize") ||
      !ok(frame->GetSize(&width, &height), "GetSize")) {
    return {};
  }
  image.width = width;
  image.height = height;
  image.pixels.resize(static_cast<size_t>(width) * height);
  const UINT stride = width * 4;
  if (!ok(converter->CopyPixels(nullptr, stride, stride * height,
                                reinterpret_cast<BYTE*>(image.pixels.data())),
          "CopyPixels")) {
    return {};
  }
  return image;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// The runtime's ERROR lines other than the startup-movie refusal, which any
// host other than the game gets.
std::vector<std::string> unexpected_errors(const std::string& log) {
  std::vector<std::string> errors;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    // The demo is not the game: the fixes that check the game's executable
    // and modules refuse, each once.
    static constexpr const char* kGameOnly[] = {
        "MP2 startup movies option refused: unsupported executable",
        "MP2 menu render cap unavailable: unsupported native menu/executable identity",
        "AI recovery binding rejected:",
        "AI recovery refused: native binding validation/install failed",
        "Font adapter refused: engine/driver identity mismatch",
    };
    if (contains(line, "[ERROR]") &&
        std::none_of(std::begin(kGameOnly), std::end(kGameOnly),
                     [&](const char* refusal) { return contains(line, refusal); })) {
      errors.push_back(line);
    }
  }
  return errors;
}

// A copy of a sample program (the demo unless named) in its own folder, with
// or without this build's runtime beside it.
class DemoFolder {
 public:
  explicit DemoFolder(bool with_runtime, std::string name = "demo_scene") : name_(std::move(name)) {
    std::filesystem::copy_file(build_folder() / "samples" / "bin" / (name_ + ".exe"), program());
    if (with_runtime) {
      std::filesystem::copy_file(build_folder() / "bin" / "d3d8.dll", folder_ / "d3d8.dll");
    }
  }

  std::filesystem::path program() const { return folder_ / (name_ + ".exe"); }
  std::filesystem::path png() const { return folder_ / "frame.png"; }
  std::filesystem::path folder() const { return folder_.path(); }
  std::filesystem::path settings() const { return folder_ / "VORLA.ini"; }
  std::string log() const { return read_file(folder_ / "VORLA" / "Diagnostics" / "VORLA.log"); }

  ProgramResult render(const std::wstring& road, const std::wstring& more = L"") const {
    return run_program(program(),
                       L"--backend " + road + L" --png \"" + png().wstring() + L"\" " + more,
                       folder());
  }

  // Enough frames, spread over a second, for the runtime's periodic timing
  // line (it needs half a second between presents) to appear.
  ProgramResult render_for_a_second(const std::wstring& road) const {
    return render(road, L"--frames 24 --min-seconds 1");
  }

 private:
  std::string name_;
  ScratchFolder folder_;
};

std::wstring setting(const std::filesystem::path& file, const wchar_t* section,
                     const wchar_t* key) {
  wchar_t value[64] = L"";
  GetPrivateProfileStringW(section, key, L"", value, 64, file.wstring().c_str());
  return value;
}

TEST(DemoScene, NativeRoadFramesMatchTheSystemDirect3DPixelForPixel) {
  const DemoFolder ours(true);
  const DemoFolder system(false);
  // A user's own settings stay; the road's choice replaces theirs.
  testing::write_file(ours.settings(),
                      "[Diagnostics]\r\nLogLevel=3\r\n[Renderer]\r\nBackend=Vulkan\r\n");
  const ProgramResult our_run = ours.render_for_a_second(L"native");
  const ProgramResult system_run = system.render_for_a_second(L"system");
  ASSERT_EQ(our_run.exit_code, 0u) << our_run.output;
  ASSERT_EQ(system_run.exit_code, 0u) << system_run.output;
  EXPECT_TRUE(contains(our_run.output, "PNG: " + ours.png().string())) << our_run.output;
  EXPECT_TRUE(contains(our_run.output, "drawn by the runtime's Native back end")) << our_run.output;
  EXPECT_TRUE(contains(system_run.output, "drawn by the system Direct3D 8")) << system_run.output;

  EXPECT_EQ(setting(ours.settings(), L"Renderer", L"Backend"), L"Native");
  EXPECT_EQ(setting(ours.settings(), L"Vulkan", L"AllowCpuDevice"), L"1");
  EXPECT_EQ(setting(ours.settings(), L"Launcher", L"Enabled"), L"0");
  EXPECT_EQ(setting(ours.settings(), L"Diagnostics", L"LogLevel"), L"3");

  // The runtime ran through the startup session, on the native road, with a
  // device that has no lockable back buffer, and only where it was put.
  const std::string log = ours.log();
  EXPECT_TRUE(contains(log, "selected=Native factory=1")) << log;
  EXPECT_TRUE(contains(log, "MP2 isolated startup graphics ready: sdk=220")) << log;
  EXPECT_TRUE(contains(log, "[DEBUG]")) << "the user's LogLevel=3 was lost";
  EXPECT_TRUE(contains(log, "CreateDevice adapter=0 requested=640x480 format=22 windowed=1"))
      << log;
  EXPECT_TRUE(contains(log, "present_flags=0x00000000")) << log;
  EXPECT_TRUE(contains(log, "CreateDevice result=0x00000000")) << log;
  EXPECT_TRUE(contains(log, "Native D3D8 device ready: adapter=0 size=640x480")) << log;
  EXPECT_TRUE(contains(log, "VORLA device timing: session=1 presents=")) << log;
  const std::vector<std::string> errors = unexpected_errors(log);
  EXPECT_TRUE(errors.empty()) << errors.front() << (errors.size() > 1 ? "\n" + errors.back() : "");
  EXPECT_FALSE(std::filesystem::exists(system.folder() / "VORLA"))
      << "the system run must not have loaded the runtime";

  const Image mine = decode_png(ours.png());
  const Image theirs = decode_png(system.png());
  ASSERT_EQ(mine.width, 640u);
  ASSERT_EQ(mine.height, 480u);
  ASSERT_EQ(theirs.width, mine.width);
  ASSERT_EQ(theirs.height, mine.height);
  size_t differing = 0;
  size_t first = 0;
  for (size_t i = 0; i < mine.pixels.size(); ++i) {
    if (mine.pixels[i] != theirs.pixels[i] && differing++ == 0) first = i;
  }
  EXPECT_EQ(differing, 0u) << "first at x=" << first % mine.width << " y=" << first / mine.width
                           << std::hex << ": 0x" << mine.pixels[first] << " against 0x"
                           << theirs.pixels[first];

  // Not a pair of blank frames: the background shows where nothing is drawn
  // (also proving the channel order), and the scene brings many colours.
  const uint32_t corner = mine.pixels[2 * mine.width + 2];
  EXPECT_EQ(corner, demo::kBackgroundColour) << std::hex << corner;
  const std::set<uint32_t> colours(mine.pixels.begin(), mine.pixels.end());
  EXPECT_GT(colours.size(), 2000u);
}

// How far the Vulkan road's frame may stray from the system Direct3D 8's.
// Both draw on Mesa's llvmpipe rasteriser, but through different shaders:
// Wine's OpenGL replacement of the fixed-function stage and ours. Lighting
// and fog are computed per vertex in float by each and interpolated, then
// texture modulation, fog and alpha blending each round to 8 bits, possibly
// the other way; with linear filtering of the checker texture on top, a
// pixel inside a surface may differ by a few steps: 8 per channel allows
// two for each of those four stages.
constexpr int kChannelTolerance = 8;
// A pixel is at an edge when a neighbour of it in the reference differs by
// more than the tolerance: a one-pixel shift of that edge then explains its
// difference. In the demo's frame (256 checkered cube silhouettes, a torus,
// two quads) about 29% of the pixels are at an edge, and moving every edge
// by one pixel puts about 15% of the frame past the tolerance.
constexpr int kEdgeContrast = kChannelTolerance;
// Pixels past the tolerance belong at edges, where the two APIs break ties
// differently and a silhouette pixel shows the background in one frame and
// the object in the other. Rasterisers that agree on the fill rules and the
// pixel centre differ on a small part of the edges: at most 3% of the frame,
// a fifth of a shift of every edge, may be past the tolerance.
constexpr double kMaxShareOffTolerance = 0.03;
// Away from edges nothing explains a difference: a wrong colour, light, fog
// or texture over a whole surface shows here first, so almost none may be
// past the tolerance (0.2% of the surface pixels, some 400 pixels).
constexpr double kMaxShareOffToleranceInSurfaces = 0.002;

int channel(uint32_t pixel, int shift) { return static_cast<int>((pixel >> shift) & 0xFFu); }

int largest_channel_difference(uint32_t a, uint32_t b) {
  int largest = 0;
  for (int shift : {0, 8, 16}) largest = std::max(largest, std::abs(channel(a, shift) - channel(b, shift)));
  return largest;
}

struct FrameComparison {
  std::vector<uint8_t> at_edge;  // per pixel, from the reference
  std::vector<uint8_t> past;     // per pixel: beyond the tolerance
  size_t past_tolerance = 0;
  size_t past_tolerance_in_surfaces = 0;
  size_t surface_pixels = 0;
  int worst_in_surfaces = 0;

  double share() const { return static_cast<double>(past_tolerance) / static_cast<double>(past.size()); }
  double share_in_surfaces() const {
    return surface_pixels == 0 ? 0.0
                               : static_cast<double>(past_tolerance_in_surfaces) /
                                     static_cast<double>(surface_pixels);
  }
  bool within_limits() const {
    return share() <= kMaxShareOffTolerance &&
           share_in_surfaces() <= kMaxShareOffToleranceInSurfaces;
  }
};

// Both images must have the same size.
FrameComparison compare_frames(const Image& ours, const Image& reference) {
  const uint32_t width = reference.width;
  const uint32_t height = reference.height;
  FrameComparison result;
  result.at_edge.assign(reference.pixels.size(), 0);
  result.past.assign(reference.pixels.size(), 0);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const size_t i = static_cast<size_t>(y) * width + x;
      for (uint32_t ny = y == 0 ? 0 : y - 1; ny <= std::min(y + 1, height - 1); ++ny) {
        for (uint32_t nx = x == 0 ? 0 : x - 1; nx <= std::min(x + 1, width - 1); ++nx) {
          if (largest_channel_difference(reference.pixels[i],
                                         reference.pixels[static_cast<size_t>(ny) * width + nx]) >
              kEdgeContrast) {
            result.at_edge[i] = 1;
          }
        }
      }
      if (!result.at_edge[i]) ++result.surface_pixels;
      const int difference = largest_channel_difference(ours.pixels[i], reference.pixels[i]);
      if (difference <= kChannelTolerance) continue;
      result.past[i] = 1;
      ++result.past_tolerance;
      if (!result.at_edge[i]) {
        ++result.past_tolerance_in_surfaces;
        result.worst_in_surfaces = std::max(result.worst_in_surfaces, difference);
      }
    }
  }
  return result;
}

// Beside the test program: both frames and a difference image showing the
// reference dimmed, pixels past the tolerance at edges in yellow and inside
// surfaces in red. Returns where the difference image went.
std::filesystem::path save_difference(const Image& ours, const Image& reference,
                                      const FrameComparison& comparison,
                                      const std::string& name = "demo_scene",
                                      const std::string& reference_name = "system") {
  Image difference{reference.width, reference.height, reference.pixels};
  for (size_t i = 0; i < difference.pixels.size(); ++i) {
    uint32_t& pixel = difference.pixels[i];
    if (comparison.past[i]) {
      pixel = comparison.at_edge[i] ? 0xFFFFFF00u : 0xFFFF0000u;
    } else {
      pixel = 0xFF000000u | ((pixel >> 2) & 0x003F3F3Fu);
    }
  }
  const ComApartment apartment;
  const std::filesystem::path folder = test_program_folder();
  demo::write_png(ours, folder / (name + "_vulkan.png"));
  demo::write_png(reference, folder / (name + "_" + reference_name + ".png"));
  demo::write_png(difference, folder / (name + "_difference.png"));
  return folder / (name + "_difference.png");
}

TEST(DemoScene, FrameComparisonExcusesEdgesButNotSurfaces) {
  const DemoFolder system(false);
  const ProgramResult run = system.render(L"system", L"--frames 3");
  ASSERT_EQ(run.exit_code, 0u) << run.output;
  const Image reference = decode_png(system.png());
  ASSERT_EQ(reference.width, 640u);

  EXPECT_EQ(compare_frames(reference, reference).past_tolerance, 0u);

  // Every edge one pixel to the right, as a rasteriser with other tie rules
  // might place some: only edge pixels change.
  Image shifted = reference;
  for (uint32_t y = 0; y < reference.height; ++y) {
    for (uint32_t x = 1; x < reference.width; ++x) {
      shifted.pixels[y * reference.width + x] = reference.pixels[y * reference.width + x - 1];
    }
  }
  const FrameComparison edges = compare_frames(shifted, reference);
  EXPECT_GT(edges.past_tolerance, 0u);
  EXPECT_EQ(edges.past_tolerance_in_surfaces, 0u);
  // ... but not all of them at once: that is a misplaced frame.
  EXPECT_FALSE(edges.within_limits()) << edges.share();

  // A surface a shade too dark (the HUD panel, 64 x 32 pixels inside it).
  Image darker = reference;
  for (uint32_t y = 420; y < 452; ++y) {
    for (uint32_t x = 100; x < 164; ++x) {
      uint32_t& pixel = darker.pixels[y * reference.width + x];
      pixel = (pixel & 0xFF000000u) | ((pixel >> 1) & 0x007F7F7Fu);
    }
  }
  const FrameComparison surface = compare_frames(darker, reference);
  EXPECT_FALSE(surface.within_limits()) << surface.share_in_surfaces();
}

TEST(DemoScene, VulkanRoadMatchesTheSystemDirect3DWithinTolerance) {
  const DemoFolder ours(true);
  const DemoFolder system(false);
  const ProgramResult our_run = ours.render(L"vulkan", L"--frames 3");
  const ProgramResult system_run = system.render(L"system", L"--frames 3");
  ASSERT_EQ(our_run.exit_code, 0u) << our_run.output;
  ASSERT_EQ(system_run.exit_code, 0u) << system_run.output;
  EXPECT_TRUE(contains(our_run.output, "drawn by the runtime's Vulkan back end")) << our_run.output;

  const std::string log = ours.log();
  EXPECT_TRUE(contains(log, "selected=Vulkan factory=1")) << log;
  const std::vector<std::string> errors = unexpected_errors(log);
  EXPECT_TRUE(errors.empty()) << errors.front() << (errors.size() > 1 ? "\n" + errors.back() : "");

  const Image mine = decode_png(ours.png());
  const Image reference = decode_png(system.png());
  ASSERT_EQ(mine.width, reference.width);
  ASSERT_EQ(mine.height, reference.height);
  ASSERT_FALSE(reference.pixels.empty());
  const FrameComparison comparison = compare_frames(mine, reference);
  if (!comparison.within_limits()) {
    ADD_FAILURE() << "past the tolerance of " << kChannelTolerance << ": "
                  << 100.0 * comparison.share() << "% of the frame (at most "
                  << 100.0 * kMaxShareOffTolerance << "%), "
                  << 100.0 * comparison.share_in_surfaces() << "% of surface pixels (at most "
                  << 100.0 * kMaxShareOffToleranceInSurfaces << "%), worst in a surface "
                  << comparison.worst_in_surfaces << "; difference image "
                  << save_difference(mine, reference, comparison).string();
  }
}

TEST(DemoScene, FailureExplainsItselfAndEndsWithNonZeroCode) {
  const DemoFolder with_runtime(true);
  const DemoFolder without_runtime(false);
  struct Case {
    const DemoFolder& demo;
    std::wstring arguments;
    unsigned long exit_code;
    std::string message;
  };
  const std::filesystem::path unwritable = with_runtime.folder() / "missing" / "frame.png";
  const Case cases[] = {
      {with_runtime, L"--backend native --png \"" + unwritable.wstring() + L"\"", 1,
       "demo_scene: cannot write the PNG " + unwritable.string() + ": "},
      {with_runtime, L"--backend opengl", 2,
       "demo_scene: unknown back end 'opengl': --backend takes vulkan, native or system"},
      {with_runtime, L"--backend", 2, "usage: demo_scene [--backend vulkan|native|system]"},
      {without_runtime, L"--backend vulkan", 1,
       "demo_scene: the vulkan road needs the runtime's d3d8.dll beside the program: "},
      {without_runtime, L"--frames 0", 2, "usage: demo_scene"},
      {without_runtime, L"--colour red", 2, "usage: demo_scene"},
  };
  for (const Case& c : cases) {
    const ProgramResult run = run_program(c.demo.program(), c.arguments, c.demo.folder());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_TRUE(contains(run.output, c.message)) << run.output;
  }
  // Each failed before Direct3D was reached: the runtime never started.
  EXPECT_FALSE(std::filesystem::exists(with_runtime.folder() / "VORLA"));
  EXPECT_FALSE(std::filesystem::exists(with_runtime.png()));
}

// The ambient occlusion room (samples/gtao_room) as a new user runs it: the
// runtime beside the program, GTAO switched on in VORLA.ini, the device made
// through the startup export so that it carries the game's render profile.
// Its frame is drawn as a game draws one: the world, a translucent decal,
// then the HUD, in one scene. One frame of 1280x720 per run: the effect costs
// on a CPU device.
constexpr const char* kRoomSettings =
    "[Diagnostics]\r\nLogLevel=3\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n[Launcher]\r\nEnabled=0\r\n";

std::string room_settings(const std::string& gtao) {
  return kRoomSettings + std::string("[Overhaul]\r\n") + gtao;
}

struct RoomPixel {
  uint32_t x, y;
};
// The crease between the back wall and the floor, the decal where it meets
// the floor, and the open back wall above both. With the default settings
// (radius 0.5, half-resolution AO, strength 0.75) the crease darkens by some
// 50 steps and the decal, red included, by 40 to 60.
constexpr RoomPixel kCrease{560, 453};
constexpr RoomPixel kDecalAtCrease{700, 452};
constexpr RoomPixel kOpenWall{640, 150};
// The HUD: a bar along the bottom and a panel over the crease between the
// left wall and the floor (left, top, right, bottom).
constexpr uint32_t kHud[][4] = {{40, 650, 1240, 690}, {100, 500, 300, 560}};

TEST(GtaoRoom, AmbientOcclusionDarkensTheWorldsCreasesAndLeavesTheHudAsDrawn) {
  const DemoFolder with_ao(true, "gtao_room");
  const DemoFolder without_ao(true, "gtao_room");
  const DemoFolder system(false, "gtao_room");
  testing::write_file(with_ao.settings(), room_settings("GTAO=1\r\n"));
  testing::write_file(without_ao.settings(), room_settings("GTAO=0\r\n"));
  for (const DemoFolder* run : {&with_ao, &without_ao}) {
    const ProgramResult result = run->render(L"vulkan", L"--frames 1");
    ASSERT_EQ(result.exit_code, 0u) << result.output;
    EXPECT_TRUE(contains(result.output, "drawn by the runtime's Vulkan back end")) << result.output;
  }
  const ProgramResult system_run = system.render(L"system", L"--frames 1");
  ASSERT_EQ(system_run.exit_code, 0u) << system_run.output;

  const std::string log = with_ao.log();
  EXPECT_TRUE(contains(log, "GTAO sampled depth enabled: format=129 samples=1")) << log;
  // Composed as the world camera's scope ended, before the HUD.
  EXPECT_TRUE(contains(log, "MP2 GTAO world scope end: frame=0 opaque=7 ")) << log;
  EXPECT_TRUE(contains(log, " applied=1 target=1280x720 output=1280x720")) << log;
  EXPECT_TRUE(contains(log, "GTAO applied: frames=1 size=1280x720 ")) << log;
  EXPECT_FALSE(contains(log, "GTAO composition skipped")) << log;
  const std::vector<std::string> errors = unexpected_errors(log);
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_FALSE(contains(without_ao.log(), "GTAO applied")) << without_ao.log();

  const Image ao = decode_png(with_ao.png());
  const Image plain = decode_png(without_ao.png());
  const Image wine = decode_png(system.png());
  ASSERT_EQ(ao.width, 1280u);
  ASSERT_EQ(ao.height, 720u);
  ASSERT_EQ(plain.pixels.size(), ao.pixels.size());
  ASSERT_EQ(wine.pixels.size(), ao.pixels.size());

  // Without the effect the room is the frame Wine's own Direct3D 8 draws.
  const FrameComparison native = compare_frames(plain, wine);
  EXPECT_TRUE(native.within_limits())
      << 100.0 * native.share() << "% past the tolerance; difference image "
      << save_difference(plain, wine, native, "gtao_room_off").string();

  // With it the frame only darkens: most at the creases, the decal's too,
  // and never under the HUD.
  const auto at = [](const Image& image, RoomPixel p) { return image.pixels[p.y * image.width + p.x]; };
  for (size_t i = 0; i < ao.pixels.size(); ++i) {
    for (int shift : {0, 8, 16}) {
      ASSERT_LE(channel(ao.pixels[i], shift), channel(plain.pixels[i], shift) + 1)
          << "x=" << i % ao.width << " y=" << i / ao.width;
    }
  }
  for (const auto& rect : kHud) {
    for (uint32_t y = rect[1]; y < rect[3]; ++y) {
      for (uint32_t x = rect[0]; x < rect[2]; ++x) {
        ASSERT_EQ(at(ao, {x, y}), at(plain, {x, y})) << "HUD pixel x=" << x << " y=" << y;
      }
    }
  }
  EXPECT_GT(channel(at(plain, kCrease), 8) - channel(at(ao, kCrease), 8), 30) << "the crease";
  for (int shift : {0, 8, 16}) {
    EXPECT_GE(channel(at(plain, kDecalAtCrease), shift) - channel(at(ao, kDecalAtCrease), shift), 20)
        << "the decal at the crease, shift " << shift;
  }
  EXPECT_LE(largest_channel_difference(at(plain, kOpenWall), at(ao, kOpenWall)), 2) << "the open wall keeps its colour";

  // The picture, made once by this runtime and checked by eye.
  const Image reference = decode_png(test_program_folder() / "gtao_references" / "gtao_room.png");
  if (reference.pixels.size() != ao.pixels.size()) {
    const ComApartment apartment;
    demo::write_png(ao, test_program_folder() / "gtao_room_vulkan.png");
    FAIL() << "no usable reference; the frame is in gtao_room_vulkan.png beside the test";
  }
  const FrameComparison comparison = compare_frames(ao, reference);
  EXPECT_EQ(comparison.past_tolerance, 0u)
      << "difference image " << save_difference(ao, reference, comparison, "gtao_room", "reference").string();
}

TEST(GtaoRoom, TemporalAmbientOcclusionCarriesItsHistoryIntoTheNextFrame) {
  const DemoFolder room(true, "gtao_room");
  testing::write_file(room.settings(), room_settings("GTAO=1\r\n[GTAO]\r\nTemporal=1\r\n"));
  const ProgramResult result = room.render(L"vulkan", L"--frames 2");
  ASSERT_EQ(result.exit_code, 0u) << result.output;
  const std::string log = room.log();
  EXPECT_TRUE(contains(log, "GTAO temporal history reset: reason=depth_precision")) << log;
  EXPECT_TRUE(contains(log, "GTAO temporal: frames=1 history=1 size=1280x720")) << log;
  EXPECT_FALSE(contains(log, "GTAO temporal disabled")) << log;
}

}  // namespace
}  // namespace vorla
