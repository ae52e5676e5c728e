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
    if (contains(line, "[ERROR]") &&
        !contains(line, "MP2 startup movies option refused: unsupported executable")) {
      errors.push_back(line);
    }
  }
  return errors;
}

// A copy of the demo in its own folder, with or without this build's runtime beside it.
class DemoFolder {
 public:
  explicit DemoFolder(bool with_runtime) {
    std::filesystem::copy_file(build_folder() / "samples" / "bin" / "demo_scene.exe",
                               program());
    if (with_runtime) {
      std::filesystem::copy_file(build_folder() / "bin" / "d3d8.dll", folder_ / "d3d8.dll");
    }
  }

  std::filesystem::path program() const { return folder_ / "demo_scene.exe"; }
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
  EXPECT_TRUE(errors.empty()) << errors.front();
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

}  // namespace
}  // namespace vorla
