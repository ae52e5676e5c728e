// The demo scene drawn twice: once through this build's d3d8.dll, which
// takes the native road over the system's Direct3D 8, and once by the
// system's Direct3D 8 alone. Forwarding must be exact, so the two last
// frames must match pixel for pixel.

#include <windows.h>

#include <wincodec.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "samples/demo_scene/com_ptr.h"
#include "samples/demo_scene/scene.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using demo::ComPtr;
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
    ADD_FAILURE() << "demo_scene did not finish";
  }
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  result.output = read_file(output_path);
  return result;
}

struct DecodedImage {
  UINT width = 0;
  UINT height = 0;
  std::vector<uint32_t> pixels;  // 0xAARRGGBB, rows top to bottom
};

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
DecodedImage decode_png(const std::filesystem::path& path) {
  const ComApartment apartment;
  DecodedImage image;
  ComPtr<IWICImagingFactory> factory;
  ComPtr<IWICBitmapDecoder> decoder;
  ComPtr<IWICBitmapFrameDecode> frame;
  ComPtr<IWICFormatConverter> converter;
  const auto ok = [&](HRESULT hr, const char* step) {
    EXPECT_EQ(hr, S_OK) << step << " for " << path.string();
    return SUCCEEDED(hr);
  };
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
      !ok(frame->GetSize(&image.width, &image.height), "GetSize")) {
    return {};
  }
  image.pixels.resize(static_cast<size_t>(image.width) * image.height);
  const UINT stride = image.width * 4;
  if (!ok(converter->CopyPixels(nullptr, stride, stride * image.height,
                                reinterpret_cast<BYTE*>(image.pixels.data())),
          "CopyPixels")) {
    return {};
  }
  return image;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A copy of the demo in its own folder, with or without this build's runtime beside it.
class DemoFolder {
 public:
  explicit DemoFolder(bool with_runtime) {
    std::filesystem::copy_file(build_folder() / "samples" / "bin" / "demo_scene.exe",
                               program());
    if (with_runtime) {
      std::filesystem::copy_file(build_folder() / "bin" / "d3d8.dll", folder_ / "d3d8.dll");
      testing::write_file(folder_ / "VORLA.ini", "[Renderer]\r\nBackend=Native\r\n");
    }
  }

  std::filesystem::path program() const { return folder_ / "demo_scene.exe"; }
  std::filesystem::path png() const { return folder_ / "frame.png"; }
  std::filesystem::path folder() const { return folder_.path(); }
  std::string log() const { return read_file(folder_ / "VORLA" / "Diagnostics" / "VORLA.log"); }

  // Enough frames, spread over a second, for the runtime's periodic timing
  // line (it needs half a second between presents) to appear.
  ProgramResult render() const {
    return run_program(program(), L"--frames 24 --min-seconds 1 --png \"" + png().wstring() + L"\"",
                       folder());
  }

 private:
  ScratchFolder folder_;
};

TEST(DemoScene, RuntimeFramesMatchTheSystemDirect3DPixelForPixel) {
  const DemoFolder ours(true);
  const DemoFolder system(false);
  const ProgramResult our_run = ours.render();
  const ProgramResult system_run = system.render();
  ASSERT_EQ(our_run.exit_code, 0u) << our_run.output;
  ASSERT_EQ(system_run.exit_code, 0u) << system_run.output;
  EXPECT_TRUE(contains(our_run.output, "PNG: " + ours.png().string())) << our_run.output;

  // The runtime ran, on the native road, and only where it was put.
  const std::string log = ours.log();
  EXPECT_TRUE(contains(log, "Backend native ready: path='")) << log;
  EXPECT_TRUE(contains(log, "CreateDevice adapter=0 requested=640x480 format=22 windowed=1"))
      << log;
  EXPECT_TRUE(contains(log, "CreateDevice result=0x00000000")) << log;
  EXPECT_TRUE(contains(log, "Native D3D8 device ready: adapter=0 size=640x480")) << log;
  EXPECT_TRUE(contains(log, "VORLA device timing: session=1 presents=")) << log;
  EXPECT_FALSE(std::filesystem::exists(system.folder() / "VORLA"))
      << "the system run must not have loaded the runtime";

  const DecodedImage mine = decode_png(ours.png());
  const DecodedImage theirs = decode_png(system.png());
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

TEST(DemoScene, FailureNamesTheCallAndEndsWithNonZeroCode) {
  const DemoFolder demo(false);
  struct Case {
    std::wstring arguments;
    unsigned long exit_code;
    std::string message;
  };
  const std::wstring unwritable = (demo.folder() / "missing" / "frame.png").wstring();
  const Case cases[] = {
      {L"--frames 1 --png \"" + unwritable + L"\"", 1,
       "demo_scene: IWICStream::InitializeFromFilename failed: HRESULT 0x80070003"},
      {L"--frames 0", 2, "usage: demo_scene"},
      {L"--frames", 2, "usage: demo_scene"},
      {L"--colour red", 2, "usage: demo_scene"},
  };
  for (const Case& c : cases) {
    const ProgramResult run = run_program(demo.program(), c.arguments, demo.folder());
    EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
    EXPECT_TRUE(contains(run.output, c.message)) << run.output;
  }
}

}  // namespace
}  // namespace vorla
