// The render capture over the system Direct3D 8 on a real window: what a
// capture records of each call and of the device state, how it finishes,
// its limits, the file it leaves in the diagnostics folder, and the settings
// that allow it.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/diagnostics/render_capture.h"
#include "runtime/diagnostics/render_capture_recorder.h"
#include "tests/diagnostics/capture_fixtures.h"
#include "tests/entry/native/fake_device.h"
#include "tests/support/allocation_counter.h"
#include "tests/support/desktop.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using nlohmann::json;
using testing::capture_lines;
using testing::Com;
using testing::kTriangle;
using testing::kVertexFormat;
using testing::program_file_name;
using testing::read_file;
using testing::send_key;
using testing::ScratchFolder;
using testing::SystemDirect3D;
using testing::TestWindow;
using testing::Vertex;
using testing::write_file;

// Size of the window and the back buffer. The expected target_size in the first test is spelled
// out as [320,200] and must change with it.
constexpr UINT kWidth = 320;
constexpr UINT kHeight = 200;
// Twenty low bits, one for each part of the state that an event could read. A cleared bit marks a
// part that is missing.
constexpr uint32_t kAllValid = 0xFFFFF;

// COM has no call that only reads the count, so this adds a reference and takes the count that
// Release returns. The object's count ends where it started.
ULONG references_of(IUnknown* object) {
  object->AddRef();
  return object->Release();
}

// Stands for the game's code that made a call: an address inside the test
// program.
__attribute__((noinline)) void game_call_site() { asm volatile(""); }
// Its offset from the program's base is what the tests expect as caller_rva.
const void* caller_address() { return reinterpret_cast<const void*>(&game_call_site); }

// What the device proxy does around a recorded call.
template <typename Call>
HRESULT record(RenderCapture& capture, RenderCallKind kind, const RenderCallValues& values,
               Call call) {
  RenderCaptureEvent event;
  // Begins before the call, so the event holds the state the call ran with. A refusal leaves the
  // event unused.
  const bool recording = capture.begin_render_capture_event(event, kind, caller_address(), values);
  // The call runs whether or not it is recorded; capturing must not change what the device does.
  const HRESULT result = call();
  // Only an event that was begun may be ended; this adds the call's result to it.
  if (recording) capture.end_render_capture_event(event, result);
  return result;
}

// In decimal 2109504 (32 * 65536 + 48 * 256 + 64), the form in which the capture file shows it.
constexpr D3DCOLOR kClearColor = 0x00203040;

// One frame as a game makes it: clear, scene with one draw, present.
void play_frame(RenderCapture& capture, IDirect3DDevice8* device) {
  // The values follow the order of the call's arguments: no rectangles, the flags (1 | 2 = 3), the
  // colour and an unused 0.
  record(capture, RenderCallKind::Clear, {0, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kClearColor, 0},
         [&] {
           return device->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, kClearColor,
                                1.0f, 0);
         });
  record(capture, RenderCallKind::BeginScene, {}, [&] { return device->BeginScene(); });
  // Type, primitive count, an unused 0 and the vertex stride.
  record(capture, RenderCallKind::DrawPrimitiveUP,
         {D3DPT_TRIANGLELIST, 1, 0, sizeof(Vertex)}, [&] {
           return device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, kTriangle, sizeof(Vertex));
         });
  record(capture, RenderCallKind::EndScene, {}, [&] { return device->EndScene(); });
  const HRESULT presented = record(capture, RenderCallKind::Present, {}, [&] {
    return device->Present(nullptr, nullptr, nullptr, nullptr);
  });
  // Comes after the present's own event has ended, so that event still belongs to the frame it
  // closes; only then does the frame count move on. A frame therefore gives five events.
  capture.render_capture_on_present(presented);
}

// Tests drive the RenderCapture wrapper the way the device proxy does. SetUp leaves logging alone,
// so each test calls configure or configure_enabled before it builds a RenderCapture.
class RenderCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(diagnostics_);
    ASSERT_NE(window_.get(), nullptr);
    ASSERT_EQ(direct3d_.create_device(window_.get(), {kWidth, kHeight, true}, device_), D3D_OK);
  }
  // Null paths take logging away from the scratch folder before the folder member is destroyed.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }

  // Settings text, then logging with the diagnostics folder (or none).
  void configure(const std::string& settings, bool with_folder = true) {
    write_file(folder_ / "VORLA.ini", settings);
    const std::wstring diagnostics = diagnostics_.wstring() + L"\\";
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  with_folder ? diagnostics.c_str() : nullptr));
  }
  void configure_enabled() { configure("[Diagnostics]\r\nMode=Diagnostics\r\nLogLevel=4\r\n"); }

  // A missing log reads as empty text, so tests may search it before anything has been logged.
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? read_file(folder_ / "VORLA.log")
                                                          : std::string();
  }
  // Whether a line of `level` carries `message`.
  bool log_has(const std::string& level, const std::string& message) const {
    // Searches line by line, so that a level from one line and a message from another do not count
    // as a match. A last line without a line break is checked too.
    const std::string text = log();
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      if (line.find("[" + level + "] ") != std::string::npos &&
          line.find(message) != std::string::npos)
        return true;
      start = end + 1;
    }
    return false;
  }
  std::vector<std::filesystem::path> capture_files() const {
    return testing::capture_files(diagnostics_);
  }
  // The one file a capture left, as parsed lines.
  std::vector<json> only_capture() const {
    const auto files = capture_files();
    // A fatal assertion cannot be used in a function that returns a value, so a wrong count is
    // reported and an empty list returned; the caller's own check of the line count then stops the
    // test.
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return {};
    return capture_lines(files[0]);
  }

  // diagnostics_ is built from folder_, so it must come after it. Destruction runs backwards and
  // releases the device before the Direct3D object and the window.
  ScratchFolder folder_;
  std::filesystem::path diagnostics_ = folder_ / "diagnostics";
  TestWindow window_{L"render capture", kWidth, kHeight};
  SystemDirect3D direct3d_;
  Com<IDirect3DDevice8> device_;
};

TEST_F(RenderCaptureTest, ThreeFramesOfCallsAreRecordedWithTheStateThatExplainsThem) {
  configure_enabled();
  IDirect3DDevice8* device = device_.get();

  // The numbers all differ, so swapped fields would show. 0.25 and 0.75 are exact in binary, which
  // lets the file be compared for equality.
  const D3DVIEWPORT8 viewport{10, 20, 200, 100, 0.25f, 0.75f};
  ASSERT_EQ(device->SetViewport(&viewport), D3D_OK);
  D3DMATRIX projection{};
  // Element i goes to row i / 4, column i % 4: i = 6 sets m[1][2] to 6.5. The file lists the
  // matrix in the same row order.
  for (int i = 0; i < 16; ++i) projection.m[i / 4][i % 4] = 0.5f + static_cast<float>(i);
  ASSERT_EQ(device->SetTransform(D3DTS_PROJECTION, &projection), D3D_OK);
  // The field is the key under which the event line shows this render state.
  struct State {
    D3DRENDERSTATETYPE state;
    DWORD value;
    const char* field;
  };
  const State states[] = {
      {D3DRS_ZENABLE, D3DZB_TRUE, "z"},
      {D3DRS_ALPHABLENDENABLE, TRUE, "blend"},
      {D3DRS_ALPHATESTENABLE, TRUE, "alpha_test"},
      {D3DRS_ZWRITEENABLE, FALSE, "z_write"},
      {D3DRS_SRCBLEND, D3DBLEND_SRCALPHA, "source_blend"},
      {D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA, "destination_blend"},
      {D3DRS_BLENDOP, D3DBLENDOP_REVSUBTRACT, "blend_operation"},
      {D3DRS_COLORWRITEENABLE, 0x7, "color_write"},
      {D3DRS_FOGENABLE, TRUE, "fog_enable"},
      {D3DRS_FOGCOLOR, 0x00112233, "fog_color"},
      {D3DRS_ZFUNC, D3DCMP_GREATEREQUAL, "z_function"},
      {D3DRS_STENCILENABLE, TRUE, "stencil_enable"},
  };
  for (const State& s : states) ASSERT_EQ(device->SetRenderState(s.state, s.value), D3D_OK);
  ASSERT_EQ(device->SetVertexShader(kVertexFormat), D3D_OK);

  IDirect3DTexture8* texture_out = nullptr;
  // Unequal sides, so that a swapped width and height would be noticed.
  ASSERT_EQ(device->CreateTexture(64, 32, 1, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &texture_out),
            D3D_OK);
  const Com<IDirect3DTexture8> texture(texture_out);
  ASSERT_EQ(device->SetTexture(0, texture.get()), D3D_OK);
  IDirect3DSurface8* target_out = nullptr;
  ASSERT_EQ(device->GetRenderTarget(&target_out), D3D_OK);
  const Com<IDirect3DSurface8> target(target_out);
  // Counted after the test has taken its own references and before the capture exists. Reading a
  // texture or target from the device adds a reference, and the capture must give each one back.
  const ULONG texture_references = references_of(texture.get());
  const ULONG target_references = references_of(target.get());

  RenderCapture capture(device, window_.get());
  ASSERT_NE(capture.recorder(), nullptr);
  EXPECT_TRUE(capture.request_render_capture());
  // The refusal must leave the running capture as it is: it still records all three frames.
  EXPECT_FALSE(capture.request_render_capture()) << "one capture at a time";
  for (int frame = 0; frame < 3; ++frame) play_frame(capture, device);
  EXPECT_FALSE(capture.recorder()->running());
  EXPECT_TRUE(capture.recorder()->events().empty()) << "cleared after the file was written";
  EXPECT_EQ(references_of(texture.get()), texture_references);
  EXPECT_EQ(references_of(target.get()), target_references);

  const auto files = capture_files();
  ASSERT_EQ(files.size(), 1u);
  // The name carries the process id, the device number and, last, the capture number, so files of
  // different devices or captures do not collide.
  const std::regex name("MP2RenderTrace-" + std::to_string(GetCurrentProcessId()) + "-[0-9]+-" +
                        std::to_string(capture.recorder()->device_number()) + "-1\\.jsonl");
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), name)) << files[0];

  const std::vector<json> lines = capture_lines(files[0]);
  // One header and 3 frames of 5 events.
  ASSERT_EQ(lines.size(), 16u);
  const json& header = lines[0];
  EXPECT_EQ(header["schema"], 1);
  EXPECT_EQ(header["patch"], "0.6");
  EXPECT_EQ(header["pid"], GetCurrentProcessId());
  EXPECT_EQ(header["thread"], GetCurrentThreadId());
  EXPECT_EQ(header["device"], capture.recorder()->device_number());
  EXPECT_EQ(header["capture"], 1);
  EXPECT_EQ(header["frames"], 3);
  EXPECT_EQ(header["events"], 15);
  EXPECT_EQ(header["dropped"], 0);
  EXPECT_EQ(header["reason"], "complete");

  const char* kinds[] = {"clear", "begin_scene", "primitive_up", "end_scene", "present"};
  const auto program_base = reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
  // An offset from the module's base, so the expected value does not depend on where the program
  // is loaded.
  const uint64_t caller_rva = reinterpret_cast<uintptr_t>(caller_address()) - program_base;
  for (size_t i = 1; i < lines.size(); ++i) {
    const json& event = lines[i];
    SCOPED_TRACE("event " + std::to_string(i) + ": " + event.dump());
    EXPECT_EQ(event["kind"], kinds[(i - 1) % 5]);
    EXPECT_EQ(event["frame"], (i - 1) / 5);
    EXPECT_EQ(event["hr"], 0);
    EXPECT_EQ(event["valid"], kAllValid);
    EXPECT_FALSE(event.contains("vs_capture")) << "only with shader capture";
    EXPECT_EQ(event["caller_module"], program_file_name());
    EXPECT_EQ(event["caller_rva"], caller_rva);
    // Fatal, because the next check indexes the first stack entry.
    ASSERT_FALSE(event["stack"].empty());
    // The innermost kept frame is this test's own code, past the capture.
    EXPECT_EQ(event["stack"][0]["module"], program_file_name());
    EXPECT_EQ(event["viewport"], json::parse("[10,20,200,100,0.25,0.75]"));
    for (int m = 0; m < 16; ++m) EXPECT_EQ(event["projection"][m], 0.5 + m);
    EXPECT_EQ(event["vs"], kVertexFormat);
    EXPECT_EQ(event["ps"], 0);
    for (const State& s : states) EXPECT_EQ(event[s.field], s.value) << s.field;
    // Addresses serve as identities only: they let a reader see which events share a target or
    // texture.
    EXPECT_EQ(event["target"], reinterpret_cast<uintptr_t>(target.get()));
    EXPECT_EQ(event["target_size"], json::parse("[320,200]"));
    EXPECT_EQ(event["target_format"], D3DFMT_X8R8G8B8);
    EXPECT_EQ(event["texture"], reinterpret_cast<uintptr_t>(texture.get()));
    EXPECT_EQ(event["texture_type"], D3DRTYPE_TEXTURE);
    EXPECT_EQ(event["texture_size"], json::parse("[64,32]"));
    EXPECT_EQ(event["texture_format"], D3DFMT_A8R8G8B8);
  }
  // Clear: no rectangles, flags 3, then the colour in decimal.
  EXPECT_EQ(lines[1]["args"], json::parse("[0,3,2109504,0]"));
  // Triangle list (4), one primitive, the unused slot, and a 20-byte vertex.
  EXPECT_EQ(lines[3]["args"], json::parse("[4,1,0,20]"));
  EXPECT_EQ(lines[5]["args"], json::parse("[0,0,0,0]"));

  const std::string text = log();
  EXPECT_TRUE(log_has("INFO", "Render capture started: device=" +
                                  std::to_string(capture.recorder()->device_number()) +
                                  " capture=1 thread=" + std::to_string(GetCurrentThreadId()) +
                                  " frames=3 (F8 starts another)"))
      << text;
  // The log writes the path with backslashes only, so the path from the folder listing is brought
  // to that form before the comparison.
  std::string saved_path = files[0].string();
  std::replace(saved_path.begin(), saved_path.end(), '/', '\\');
  EXPECT_TRUE(log_has("INFO", "Render capture saved: " + saved_path +
                                  " events=15 dropped=0 frames=3 reason=complete"))
      << text;
}

TEST_F(RenderCaptureTest, WithoutATextureOnlyItsDescriptionIsMissing) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  ASSERT_TRUE(capture.request_render_capture());
  record(capture, RenderCallKind::BeginScene, {}, [&] { return device_->BeginScene(); });
  // A reset ends the capture before its three frames are over and still writes what was recorded.
  capture.render_capture_on_reset();
  const std::vector<json> lines = only_capture();
  ASSERT_EQ(lines.size(), 2u);
  const uint32_t texture_description = 0x400;
  // Only bit 0x400 is cleared, giving 0xFFBFF. The texture pointer itself stays valid, because
  // null is a true answer to the query.
  EXPECT_EQ(lines[1]["valid"], kAllValid & ~texture_description)
      << "no texture bound: the query succeeded with none";
  EXPECT_EQ(lines[1]["texture"], 0);
  EXPECT_EQ(lines[1]["texture_type"], 0);
}

TEST_F(RenderCaptureTest, ResetAndReleaseFinishARunningCaptureWithTheirReason) {
  configure_enabled();
  struct Case {
    const char* reason;
    // A plain function pointer is enough, since the lambdas below capture nothing.
    void (*finish)(RenderCapture&);
  };
  const Case cases[] = {
      {"reset", [](RenderCapture& capture) { capture.render_capture_on_reset(); }},
      {"device_release", [](RenderCapture& capture) { capture.render_capture_on_release(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Each round must leave exactly one file for only_capture.
    for (const auto& file : capture_files()) std::filesystem::remove(file);
    RenderCapture capture(device_.get(), window_.get());
    ASSERT_TRUE(capture.request_render_capture());
    play_frame(capture, device_.get());
    // One more event after a finished frame, so that the capture is cut off in the middle of a
    // frame.
    record(capture, RenderCallKind::Clear, {0, D3DCLEAR_TARGET, 0, 0},
           [&] { return device_->Clear(0, nullptr, D3DCLEAR_TARGET, 0, 1.0f, 0); });
    c.finish(capture);
    EXPECT_FALSE(capture.recorder()->running());
    const std::vector<json> lines = only_capture();
    // Header, the five events of the full frame and the single clear.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0]["reason"], c.reason);
    // Counts presents, so the unfinished second frame is left out, although its clear carries
    // frame index 1.
    EXPECT_EQ(lines[0]["frames"], 1);
    EXPECT_EQ(lines[0]["events"], 6);
    EXPECT_EQ(lines[6]["frame"], 1);
    RenderCaptureEvent event;
    EXPECT_FALSE(capture.begin_render_capture_event(event, RenderCallKind::Clear, nullptr, {}))
        << "nothing is recorded after the finish";
  }
  EXPECT_NE(log().find("reason=device_release"), std::string::npos);
}

TEST_F(RenderCaptureTest, ReleaseFreesTheBuffers) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  ASSERT_TRUE(capture.request_render_capture());
  // The whole event buffer is reserved when the capture starts, so recording needs no growth of it
  // while frames are drawn.
  EXPECT_GE(capture.recorder()->events().capacity(), RenderCaptureRecorder::kEventCapacity);
  capture.render_capture_on_release();
  // Capacity, not size, is checked: clearing the list would empty it but keep its memory.
  EXPECT_EQ(capture.recorder()->events().capacity(), 0u);
  EXPECT_EQ(capture.recorder()->shaders().capacity(), 0u);
}

TEST_F(RenderCaptureTest, AFailedPresentFinishesTheCapture) {
  configure_enabled();
  testing::Journal journal;
  // A fake device, because a real one cannot be made to lose its display on demand.
  testing::FakeDevice device(journal);
  device.results["Present"] = D3DERR_DEVICELOST;
  RenderCapture capture(&device, window_.get());
  ASSERT_TRUE(capture.request_render_capture());
  // A successful present without an event moves the capture on to frame index 1.
  capture.render_capture_on_present(D3D_OK);
  const HRESULT presented = record(capture, RenderCallKind::Present, {}, [&] {
    return device.Present(nullptr, nullptr, nullptr, nullptr);
  });
  capture.render_capture_on_present(presented);
  EXPECT_FALSE(capture.recorder()->running());

  const std::vector<json> lines = only_capture();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["reason"], "present_failed");
  // The failed present counts as a frame too: one good and one failed make 2.
  EXPECT_EQ(lines[0]["frames"], 2);
  EXPECT_EQ(lines[1]["kind"], "present");
  EXPECT_EQ(lines[1]["frame"], 1);
  // The result is written as a signed number, so a failure code is negative in the file.
  EXPECT_EQ(lines[1]["hr"], static_cast<int32_t>(D3DERR_DEVICELOST));
  EXPECT_EQ(device.over_releases, 0);
}

TEST_F(RenderCaptureTest, ADeviceStartsAtMostSixteenCaptures) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  for (uint32_t started = 1; started <= RenderCaptureRecorder::kMaxCaptures; ++started) {
    ASSERT_TRUE(capture.request_render_capture()) << started;
    // Presents alone complete a capture; a frame without events still counts, and the file is
    // still written.
    for (int frame = 0; frame < 3; ++frame) capture.render_capture_on_present(D3D_OK);
    EXPECT_FALSE(capture.recorder()->running());
  }
  // The limit counts captures started, so finished ones do not make room. The refused request
  // leaves the count at 16.
  EXPECT_FALSE(capture.request_render_capture());
  EXPECT_EQ(capture.recorder()->captures(), 16u);
  const auto files = capture_files();
  ASSERT_EQ(files.size(), 16u);
  std::vector<int> numbers;
  for (const auto& file : files) numbers.push_back(capture_lines(file)[0]["capture"].get<int>());
  // Files may be listed by name, where 10 comes before 2, so the numbers are sorted before they
  // are compared.
  std::sort(numbers.begin(), numbers.end());
  for (int i = 0; i < 16; ++i) EXPECT_EQ(numbers[i], i + 1);
}

TEST_F(RenderCaptureTest, AFullBufferCountsDroppedEvents) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  ASSERT_TRUE(capture.request_render_capture());
  const size_t extra = 5;
  size_t refused = 0;
  // No present is made, so the three-frame limit cannot end the capture before the buffer is full.
  for (size_t i = 0; i < RenderCaptureRecorder::kEventCapacity + extra; ++i) {
    RenderCaptureEvent event;
    // The loop index is passed as the start vertex, which numbers the events and shows later which
    // ones were kept.
    if (capture.begin_render_capture_event(event, RenderCallKind::DrawPrimitive, caller_address(),
                                           {D3DPT_POINTLIST, static_cast<uint32_t>(i), 1, 0}))
      capture.end_render_capture_event(event, D3D_OK);
    else
      ++refused;
  }
  EXPECT_EQ(refused, extra);
  EXPECT_EQ(capture.recorder()->dropped(), extra);
  capture.render_capture_on_reset();
  const std::vector<json> lines = only_capture();
  // One line for the header on top of the kept events.
  ASSERT_EQ(lines.size(), RenderCaptureRecorder::kEventCapacity + 1);
  EXPECT_EQ(lines[0]["events"], RenderCaptureRecorder::kEventCapacity);
  EXPECT_EQ(lines[0]["dropped"], extra);
  // The last line is the last event that fitted, so a full buffer refuses new events and does not
  // overwrite old ones.
  EXPECT_EQ(lines.back()["args"][1], RenderCaptureRecorder::kEventCapacity - 1);
}

TEST_F(RenderCaptureTest, ABufferThatCannotBeReservedDisablesCapturesForTheDevice) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  // Armed directly before the request, so that the failing allocation is the reservation of the
  // capture buffers.
  testing::fail_allocation_after(0);
  EXPECT_FALSE(capture.request_render_capture());
  EXPECT_FALSE(testing::cancel_allocation_failure()) << "the reservation was refused";
  EXPECT_TRUE(log_has("ERROR", "Render trace buffer allocation failed; rendering continues"))
      << log();
  EXPECT_FALSE(capture.recorder()->enabled());
  EXPECT_FALSE(capture.request_render_capture()) << "for the rest of the device's life";
  // The game's calls still run through the disabled capture; they are just not recorded.
  play_frame(capture, device_.get());
  // The failed start did not use up one of the sixteen captures.
  EXPECT_EQ(capture.recorder()->captures(), 0u);
  EXPECT_TRUE(capture_files().empty());
}

TEST_F(RenderCaptureTest, CallsFromAnotherThreadAreIgnored) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  // Starts as true, so the check below proves that the call itself answered false. The join before
  // it makes the value safe to read here.
  bool requested = true;
  std::thread([&] { requested = capture.request_render_capture(); }).join();
  EXPECT_FALSE(requested);
  ASSERT_TRUE(capture.request_render_capture());
  bool began = true;
  std::thread([&] {
    RenderCaptureEvent event;
    began = capture.begin_render_capture_event(event, RenderCallKind::Clear, nullptr, {});
    // A reset reported by another thread must neither finish the capture nor write a file.
    capture.render_capture_on_reset();
  }).join();
  EXPECT_FALSE(began);
  EXPECT_TRUE(capture.recorder()->running());
  EXPECT_TRUE(capture_files().empty());
}

TEST_F(RenderCaptureTest, WithoutADiagnosticsFolderTheCaptureIsDiscarded) {
  // Overlay mode allows captures, so a missing file can only come from the missing folder.
  configure("[Diagnostics]\r\nMode=Overlay\r\n", false);
  RenderCapture capture(device_.get(), window_.get());
  ASSERT_TRUE(capture.request_render_capture());
  play_frame(capture, device_.get());
  capture.render_capture_on_reset();
  // The finish empties the event list even when there is nowhere to save it.
  EXPECT_TRUE(capture.recorder()->events().empty());
  EXPECT_TRUE(capture_files().empty());
}

TEST_F(RenderCaptureTest, AFileThatCannotBeCreatedIsLogged) {
  configure_enabled();
  RenderCapture capture(device_.get(), window_.get());
  ASSERT_TRUE(capture.request_render_capture());
  // Removed after the start, so the failure falls on creating the file and not on the request.
  std::filesystem::remove_all(diagnostics_);
  capture.render_capture_on_reset();
  EXPECT_TRUE(log_has("ERROR", "Cannot write render capture: device=" +
                                   std::to_string(capture.recorder()->device_number()) +
                                   " capture=1"))
      << log();
  // A failed write still ends the capture; it is not left running for another try.
  EXPECT_FALSE(capture.recorder()->running());
}

// One test for every F8 case: the key and the foreground are shared by every
// program on the desktop, so cases must not run side by side.
TEST_F(RenderCaptureTest, F8HeldInTheGameWindowStartsOneCaptureAndAFreshPressTheNext) {
  configure_enabled();
  // The hotkey counts only while the game's window is in front, so the test must first gain the
  // foreground.
  ASSERT_TRUE(testing::bring_to_front(window_.get()));
  RenderCapture capture(device_.get(), window_.get());

  capture.render_capture_on_present(D3D_OK);
  EXPECT_FALSE(capture.recorder()->running()) << "no key, no capture";
  send_key(VK_F8, true);
  // Checks that the sent key reached the system: the high bit of the state says that the key is
  // down now.
  ASSERT_NE(GetAsyncKeyState(VK_F8) & 0x8000, 0);
  // The key is read at each present. The present that starts a capture is not one of its three
  // frames.
  capture.render_capture_on_present(D3D_OK);
  EXPECT_TRUE(capture.recorder()->running());
  EXPECT_EQ(capture.recorder()->captures(), 1u);
  // Held over the three frames and beyond: the third present after the one
  // that started it finishes the capture, and no other starts.
  capture.render_capture_on_present(D3D_OK);
  capture.render_capture_on_present(D3D_OK);
  EXPECT_TRUE(capture.recorder()->running());
  capture.render_capture_on_present(D3D_OK);
  EXPECT_FALSE(capture.recorder()->running());
  // The key is still down but was already acted on, so these presents start nothing.
  for (int frame = 0; frame < 3; ++frame) capture.render_capture_on_present(D3D_OK);
  EXPECT_FALSE(capture.recorder()->running());
  EXPECT_EQ(capture.recorder()->captures(), 1u);

  send_key(VK_F8, false);
  // This present is needed: a release is noticed only when a present sees the key up. Without it
  // the next press would look like the same hold.
  capture.render_capture_on_present(D3D_OK);
  send_key(VK_F8, true);
  capture.render_capture_on_present(D3D_OK);
  EXPECT_TRUE(capture.recorder()->running());
  EXPECT_EQ(capture.recorder()->captures(), 2u);
  send_key(VK_F8, false);

  // A capture made for a child of the foreground window counts its root.
  const HWND child = CreateWindowExW(0, L"STATIC", L"child", WS_CHILD | WS_VISIBLE, 0, 0, 10, 10,
                                     window_.get(), nullptr, nullptr, nullptr);
  ASSERT_NE(child, nullptr);
  // A new object with its own memory of the key, so the second capture above does not affect it.
  RenderCapture child_capture(device_.get(), child);
  send_key(VK_F8, true);
  // The child itself is not the foreground window, so comparing it directly would refuse the key.
  child_capture.render_capture_on_present(D3D_OK);
  EXPECT_TRUE(child_capture.recorder()->running());
  send_key(VK_F8, false);

  // Another window in front: the key does nothing until the game is back.
  TestWindow other(L"render capture", kWidth, kHeight);
  ASSERT_TRUE(testing::bring_to_front(other.get()));
  RenderCapture background(device_.get(), window_.get());
  send_key(VK_F8, true);
  // The key is down but ignored here, and this look must not count as the press having been used,
  // or the check after the game returns would fail.
  background.render_capture_on_present(D3D_OK);
  EXPECT_FALSE(background.recorder()->running());
  EXPECT_EQ(background.recorder()->captures(), 0u);
  ASSERT_TRUE(testing::bring_to_front(window_.get()));
  background.render_capture_on_present(D3D_OK);
  EXPECT_TRUE(background.recorder()->running()) << "held key, game now in front: a first look";
  send_key(VK_F8, false);
  // Destroyed by hand because no wrapper owns it, and while its parent window still exists.
  DestroyWindow(child);
}

TEST_F(RenderCaptureTest, DeviceNumbersGrowWithEveryCapture) {
  configure("[Diagnostics]\r\nMode=None\r\n");
  // Built while the mode forbids captures, before the settings change, and kept alive beside the
  // other two.
  const RenderCapture disabled(device_.get(), window_.get());
  configure_enabled();
  const RenderCapture first(device_.get(), window_.get());
  const RenderCapture second(device_.get(), window_.get());
  ASSERT_NE(first.recorder(), nullptr);
  // Compared with each other and not with fixed values, since other tests in the same process may
  // have taken numbers already.
  ASSERT_NE(second.recorder(), nullptr);
  // The disabled one took a number too.
  EXPECT_EQ(second.recorder()->device_number(), first.recorder()->device_number() + 1);
  EXPECT_GE(first.recorder()->device_number(), 2u);
}

TEST_F(RenderCaptureTest, TheDiagnosticsModeDecidesWhetherCapturesAreAllowed) {
  struct Case {
    const char* settings;
    bool allowed;
    bool logs_unknown;
  };
  // A Mode entry outranks the single switches: NONE refuses although RenderTrace=1, and an unknown
  // word refuses although Overlay=1, with a warning. An empty Mode refuses silently. Without a
  // Mode, Overlay, RenderTrace, ScriptTrace or the audio capture switch allows captures, while
  // InputProbe alone does not. Letter case is ignored.
  const Case cases[] = {
      {"[Diagnostics]\r\nMode=Overlay\r\n", true, false},
      {"[Diagnostics]\r\nMode=dIaGnOsTiCs\r\n", true, false},
      {"[Diagnostics]\r\nMode=NONE\r\nRenderTrace=1\r\n", false, false},
      {"[Diagnostics]\r\nMode=Verbose\r\nOverlay=1\r\n", false, true},
      {"[Diagnostics]\r\nMode=\r\n", false, false},
      {"", false, false},
      {"[Diagnostics]\r\nOverlay=1\r\n", true, false},
      {"[Diagnostics]\r\nRenderTrace=1\r\n", true, false},
      {"[Diagnostics]\r\nScriptTrace=2\r\n", true, false},
      {"[Audio]\r\nDiagnosticCapture=1\r\n", true, false},
      {"[Diagnostics]\r\nInputProbe=1\r\nRenderTrace=0\r\n", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    // Without this, the warning from the Verbose case would still be found in later cases.
    std::filesystem::remove(folder_ / "VORLA.log");
    configure(c.settings);
    EXPECT_EQ(render_capture_allowed_by_settings(), c.allowed);
    EXPECT_EQ(log().find("Unknown Diagnostics.Mode; disabling diagnostic UI and hotkeys") !=
                  std::string::npos,
              c.logs_unknown);

    RenderCapture capture(device_.get(), window_.get());
    EXPECT_EQ(capture.request_render_capture(), c.allowed);
    // Played in refused cases as well, to show that the calls then leave no file.
    play_frame(capture, device_.get());
    // Ends a running capture after its single frame, which is what writes the file.
    capture.render_capture_on_release();
  }
  // Only the allowed ones left a file, each with one frame.
  size_t allowed = 0;
  // Taken from the table, so a new case needs no change here; the present rows give 6.
  for (const Case& c : cases) allowed += c.allowed ? 1 : 0;
  EXPECT_EQ(capture_files().size(), allowed);
}

}  // namespace
}  // namespace vorla
