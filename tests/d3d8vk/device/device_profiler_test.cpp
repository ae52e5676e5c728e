// The Vulkan device's profiler session on the machine's Vulkan driver: the
// device settings start it, a capture records the device's draw, Present and
// Reset spans and its frame markers, and the worker stops at the release.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/profiler/profiler.h"
#include "runtime/core/profiler/profiler_testing.h"
#include "runtime/d3d8vk/device/primitive_device.h"
#include "tests/d3d8vk/device/device_fixture.h"

namespace vorla::vk {
namespace {

namespace fs = std::filesystem;
using testing::Com;

constexpr UINT kFrameSize = 16;

// Frozen: a capture ends only when the worker stops.
uint64_t frozen_clock() { return 1000000; }

std::vector<fs::path> entries_starting_with(const fs::path& folder, const std::string& prefix) {
  std::vector<fs::path> found;
  for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

std::vector<ProfilerEvent> read_events(const fs::path& file) {
  const std::string bytes = vorla::testing::read_file(file);
  std::vector<ProfilerEvent> events(bytes.size() / sizeof(ProfilerEvent));
  if (!events.empty()) std::memcpy(events.data(), bytes.data(), events.size() * sizeof(ProfilerEvent));
  return events;
}

struct RhwVertex {
  float x, y, z, rhw;
  uint32_t diffuse;
};

class DeviceProfilerTest : public testing::PrimitiveDeviceTest {
 protected:
  void SetUp() override {
    testing::PrimitiveDeviceTest::SetUp();
    set_profiler_tick_clock_for_testing(&frozen_clock);
    fs::create_directory(output());
  }
  void TearDown() override {
    device.reset();
    set_profiler_tick_clock_for_testing(nullptr);
  }

  fs::path output() const { return folder_.path() / "profiles"; }

  // A windowed device whose factory hands it `settings`.
  void create_device(const DeviceSettings& settings) {
    ASSERT_NO_FATAL_FAILURE(make_factory(testing::recording_profiles(journal), settings));
    ASSERT_NO_FATAL_FAILURE(create_windowed(device, kFrameSize, kFrameSize));
  }
  DeviceSettings settings_with_folder() const {
    DeviceSettings settings;
    settings.profiler_output_folder = output().wstring();
    return settings;
  }
  Profiler& profiler() { return const_cast<PrimitiveDevice&>(testing::primitive(device.get())).profiler_for_testing(); }

  // Asks the session for a capture and waits until the device may record.
  void begin_capture() {
    const std::vector<fs::path> sessions = entries_starting_with(output(), "session-");
    ASSERT_EQ(sessions.size(), 1u);
    fs::path request = sessions[0];
    request.replace_extension(".request");
    vorla::testing::write_file(request, "30");
    for (int i = 0; i < 20000 && profiler().generation() == 0; ++i) {
      wake_profiler_worker_for_testing(profiler());
      Sleep(1);
    }
    ASSERT_NE(profiler().generation(), 0u) << "capture not started";
  }

  // A frame with one draw, presented.
  void frame() {
    const RhwVertex triangle[3] = {{0, 0, 0.5f, 1, 0xFFFF0000}, {16, 0, 0.5f, 1, 0xFFFF0000},
                                   {0, 16, 0.5f, 1, 0xFFFF0000}};
    ASSERT_EQ(device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE), D3D_OK);
    ASSERT_EQ(device->BeginScene(), D3D_OK);
    ASSERT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, triangle, sizeof(RhwVertex)), D3D_OK) << log();
    ASSERT_EQ(device->EndScene(), D3D_OK);
    ASSERT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK) << log();
  }

  Com<IDirect3DDevice8> device;
};

TEST_F(DeviceProfilerTest, ACaptureHoldsTheDrawsPresentsResetsAndFrameMarkersOfTheGameThread) {
  // The options come from the settings file when the device settings carry none.
  ASSERT_NO_FATAL_FAILURE(write_settings("[Profiling]\r\nPipeline=on\r\n"));
  ASSERT_NO_FATAL_FAILURE(create_device(settings_with_folder()));
  ASSERT_NO_FATAL_FAILURE(begin_capture());

  ASSERT_NO_FATAL_FAILURE(frame());
  ASSERT_NO_FATAL_FAILURE(frame());
  D3DPRESENT_PARAMETERS p = testing::windowed_parameters(window.get());
  p.BackBufferWidth = kFrameSize;
  p.BackBufferHeight = kFrameSize;
  ASSERT_EQ(device->Reset(&p), D3D_OK) << log();
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), D3D_OK);
  device.reset();  // stops the worker, which ends the capture

  EXPECT_TRUE(entries_starting_with(output(), "session-").empty()) << "the session ends with the device";
  const std::vector<fs::path> captures = entries_starting_with(output(), "capture-");
  ASSERT_EQ(captures.size(), 1u);
  ASSERT_TRUE(fs::exists(captures[0] / "capture.json"));

  const uint32_t game_thread = GetCurrentThreadId();
  // Values by event type: the draw, Present and Reset spans and the frame
  // markers (instants) of the game thread.
  std::map<uint32_t, std::vector<uint64_t>> values;
  for (const ProfilerEvent& event : read_events(captures[0] / "events.bin")) {
    if (event.thread != game_thread || (event.type != 1 && event.type != 6 && event.type != 7 && event.type != 9)) {
      continue;
    }
    EXPECT_EQ(event.kind, event.type == 9 ? kProfilerKindInstant : kProfilerKindCpuSpan) << event.type;
    values[event.type].push_back(event.value);
  }
  const std::vector<uint64_t>& draws = values[1];
  const std::vector<uint64_t>& presents = values[6];
  const std::vector<uint64_t>& resets = values[7];
  const std::vector<uint64_t>& markers = values[9];
  EXPECT_EQ(draws.size(), 2u);
  EXPECT_EQ(presents, (std::vector<uint64_t>{1, 2, 3})) << "each present carries the running count";
  EXPECT_EQ(markers, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(resets, (std::vector<uint64_t>{0})) << "the Reset's result";
}

TEST_F(DeviceProfilerTest, WithoutAFolderOrAModuleNothingIsWritten) {
  struct Case {
    const char* name;
    bool folder;
    uint8_t pipeline;
  };
  for (const Case c : {Case{"no folder", false, 1}, Case{"every module off", true, 0}}) {
    SCOPED_TRACE(c.name);
    DeviceSettings settings = c.folder ? settings_with_folder() : DeviceSettings{};
    settings.profiler_options.pipeline = c.pipeline;
    settings.profiler_options_valid = 1;
    ASSERT_NO_FATAL_FAILURE(create_device(settings));
    EXPECT_FALSE(profiler().has_worker());
    ASSERT_NO_FATAL_FAILURE(frame());
    device.reset();
    EXPECT_TRUE(fs::is_empty(output()));
  }
}

}  // namespace
}  // namespace vorla::vk
