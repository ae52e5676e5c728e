// The observer against the system's Direct3D 8 device: the anisotropy
// override around draws, and the lifecycle export after a slow present.

#include <windows.h>

#include <d3d8.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/entry/presentation/device_observer.h"
#include "tests/core/window/test_window.h"
#include "tests/support/scratch.h"
#include "tests/support/system_direct3d.h"

namespace vorla {
namespace {

using testing::pump_messages;
using testing::Com;
using testing::ScratchFolder;
using testing::SystemDirect3D;
using testing::TestWindow;

// Drives the observer on a real Direct3D 8 device and a visible window: one test reads texture
// stage states back around a draw, the other presents frames and parses the JSON lines exported
// afterwards. SetUp fills the creation info from the window; a test then writes its ini through
// configure, creates the observer from that info and passes it to create_device. There the present
// parameters go through the observer before the factory sees them, and the result goes back to the
// observer. The ini, log and export folder all live in one scratch folder per test.
class ObserverDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Created up front because the export test iterates over this folder, and directory_iterator
    // throws when the folder does not exist.
    std::filesystem::create_directories(folder_ / "out");
    ShowWindow(window_.get(), SW_SHOWNORMAL);
    pump_messages();
    info_.focus_window = window_.get();
    // With this flag the lookup falls back to the primary monitor, so the handle is set even if
    // the window touches no monitor.
    info_.adapter_monitor = MonitorFromWindow(window_.get(), MONITOR_DEFAULTTOPRIMARY);
  }
  // Runs before the members are destroyed, so logging is given null paths while the scratch folder
  // still exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  void configure(const std::string& ini) {
    testing::write_file(folder_ / "VORLA.ini", ini);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  (folder_ / "out").wstring().c_str()));
  }
  // A windowed device on the test window through the observer's policy.
  Com<IDirect3DDevice8> create_device(native::DeviceObserver& observer) {
    // Each failure in this helper comes back as an empty Com, so the callers assert on the device
    // and print the log.
    if (system_.factory() == nullptr) return nullptr;
    // Zeroing matters: Direct3D 8 requires the refresh rate and the presentation interval to be
    // zero for a windowed device.
    D3DPRESENT_PARAMETERS parameters{};
    parameters.BackBufferWidth = 64;
    parameters.BackBufferHeight = 64;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferCount = 1;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.Windowed = TRUE;
    parameters.hDeviceWindow = window_.get();
    if (!observer.prepare_parameters(parameters)) return nullptr;
    IDirect3DDevice8* device = nullptr;
    const HRESULT hr = system_.factory()->CreateDevice(
        D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window_.get(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
        &parameters, &device);
    // Reported before the failure check, so the observer hears of a failed creation too;
    // observe_window follows only on success.
    observer.parameters_result(hr);
    if (FAILED(hr)) return nullptr;
    observer.observe_window(device, window_.get(), 64, 64);
    return Com<IDirect3DDevice8>(device);
  }
  std::string log() const { return testing::read_file(folder_ / "VORLA.log"); }

  // Members are destroyed in reverse order: the Direct3D object goes before the window, and the
  // window before the folder.
  ScratchFolder folder_;
  TestWindow window_;
  native::ObserverCreationInfo info_;
  SystemDirect3D system_;
};

DWORD stage_state(IDirect3DDevice8* device, D3DTEXTURESTAGESTATETYPE type) {
  // Stays 0 if the query fails, a value that none of the expectations below accepts.
  DWORD value = 0;
  device->GetTextureStageState(0, type, &value);
  return value;
}

// No draw is issued: the states are read between before_draw and after_draw, where a draw would
// see them, and again afterwards.
TEST_F(ObserverDeviceTest, AnisotropyIsRaisedAroundADrawAndPutBack) {
  configure("[Visuals]\nAnisotropicFiltering=1\n");
  auto observer = native::create_presentation_observer(info_);
  Com<IDirect3DDevice8> device = create_device(*observer);
  ASSERT_TRUE(device) << log();
  D3DCAPS8 caps{};
  device->GetDeviceCaps(&caps);
  // A maximum of 1 would equal the value set before each draw, so raising it could not be told
  // from leaving it alone.
  if (!(caps.TextureFilterCaps & 0x400) || caps.MaxAnisotropy < 2)
    GTEST_SKIP() << "the system device offers no anisotropic minification";
  // A device that reports 8 is expected to get 8; one that reports 32 is expected to get 16.
  const DWORD maximum = std::min<DWORD>(caps.MaxAnisotropy, 16);

  IDirect3DTexture8* raw_texture = nullptr;
  ASSERT_EQ(device->CreateTexture(16, 16, 2, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &raw_texture),
            D3D_OK);
  // Declared after the device, so the textures are released before it when the test ends.
  Com<IDirect3DTexture8> texture(raw_texture);
  IDirect3DCubeTexture8* raw_cube = nullptr;
  ASSERT_EQ(device->CreateCubeTexture(16, 2, 0, D3DFMT_A8R8G8B8, D3DPOOL_MANAGED, &raw_cube),
            D3D_OK);
  Com<IDirect3DCubeTexture8> cube(raw_cube);

  struct Case {
    const char* name;
    IDirect3DBaseTexture8* texture;
    DWORD min_filter;
    DWORD expected_min;
    DWORD expected_anisotropy;
  };
  // On a 2D texture a linear filter is promoted and an already anisotropic one only has its count
  // raised, to 16 on a device that allows 16. Point filtering and both cube rows must come through
  // before_draw unchanged.
  const Case cases[] = {
      {"linear 2D", texture.get(), D3DTEXF_LINEAR, D3DTEXF_ANISOTROPIC, maximum},
      {"point 2D", texture.get(), D3DTEXF_POINT, D3DTEXF_POINT, 1},
      {"anisotropic 2D", texture.get(), D3DTEXF_ANISOTROPIC, D3DTEXF_ANISOTROPIC, maximum},
      {"anisotropic cube", cube.get(), D3DTEXF_ANISOTROPIC, D3DTEXF_ANISOTROPIC, 1},
      {"linear cube", cube.get(), D3DTEXF_LINEAR, D3DTEXF_LINEAR, 1},
  };
  for (const Case& c : cases) {
    device->SetTexture(0, c.texture);
    device->SetTextureStageState(0, D3DTSS_MAGFILTER, D3DTEXF_LINEAR);
    device->SetTextureStageState(0, D3DTSS_MINFILTER, c.min_filter);
    device->SetTextureStageState(0, D3DTSS_MIPFILTER, D3DTEXF_LINEAR);
    // Set again for each row, so that a value left from the row before cannot pass for this row's
    // result.
    device->SetTextureStageState(0, D3DTSS_MAXANISOTROPY, 1);
    observer->before_draw(device.get(), 64, 64);
    EXPECT_EQ(stage_state(device.get(), D3DTSS_MINFILTER), c.expected_min) << c.name;
    EXPECT_EQ(stage_state(device.get(), D3DTSS_MAXANISOTROPY), c.expected_anisotropy) << c.name;
    observer->after_draw(device.get());
    // The filter must return to the row's own value, not to a fixed default: point goes back to
    // point, anisotropic to anisotropic.
    EXPECT_EQ(stage_state(device.get(), D3DTSS_MINFILTER), c.min_filter) << c.name;
    EXPECT_EQ(stage_state(device.get(), D3DTSS_MAGFILTER), DWORD{D3DTEXF_LINEAR}) << c.name;
    EXPECT_EQ(stage_state(device.get(), D3DTSS_MAXANISOTROPY), 1u) << c.name;
  }
  // The loop leaves the cube bound, and a bound texture is referenced by the device, so it is
  // unbound before the Com objects let go.
  device->SetTexture(0, nullptr);
  EXPECT_EQ(log().find("[ERROR]"), std::string::npos) << log();
}

TEST_F(ObserverDeviceTest, SlowPresentIsExportedWithTheWindowTrace) {
  // A limit of 3 frames per second makes each present after the first wait
  // about a third of a second: longer than the quarter second that counts as slow.
  configure("[Diagnostics]\nLogLevel=3\n[Vulkan]\nFPSLimit=3\n");
  auto observer = native::create_presentation_observer(info_);
  Com<IDirect3DDevice8> device = create_device(*observer);
  ASSERT_TRUE(device) << log();
  ASSERT_TRUE(observer->observation_enabled());
  // Five frames: every wait after the first is slow, but exports are at
  // least two seconds apart, and a second has passed for the report.
  for (int frame = 0; frame < 5; ++frame) {
    // One frame's call order: two observer calls before Present, two after it, and both later ones
    // receive the result of Present.
    observer->before_present(device.get());
    observer->present_window(device.get(), window_.get());
    const HRESULT hr = device->Present(nullptr, nullptr, nullptr, nullptr);
    observer->after_present(device.get(), hr);
    observer->wait_for_compositor(device.get(), hr, {});
  }
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder_ / "out"))
    if (entry.path().filename().string().rfind("presentation-", 0) == 0)
      files.push_back(entry.path());
  // Four slow waits of a third of a second take about 1.3 seconds, short of the two seconds
  // between exports, so a second file would mean that the spacing failed.
  ASSERT_EQ(files.size(), 1u) << log();
  std::ifstream in(files[0]);
  std::string line;
  size_t presents = 0, windows = 0;
  bool slow_limiter = false;
  nlohmann::json header;
  while (std::getline(in, line)) {
    // Every line has to be a complete JSON object with a type; parse throws on anything else and
    // fails the test.
    const nlohmann::json record = nlohmann::json::parse(line);
    if (record["type"] == "header") header = record;
    if (record["type"] == "present") {
      ++presents;
      // The creation itself belongs to the generation before it.
      EXPECT_EQ(record["generation"], record["phase"] == 8 ? 0 : 1);
      // The four values must meet in one record; matches spread over several records do not count.
      if (record["phase"] == 1 && record["boundary"] == 1 && record["paired"] == 1 &&
          record["status_kind"] == 4)
        slow_limiter = true;
    }
    if (record["type"] == "window") ++windows;
  }
  // Without a header line this object stays null, its lookups give null, and the comparisons fail.
  EXPECT_EQ(header["status_domain"], 1);
  // The header's totals are checked against the lines counted here, so a record dropped or written
  // twice shows up.
  EXPECT_EQ(header["present_copied"], presents);
  EXPECT_EQ(header["window_copied"], windows);
  EXPECT_GT(windows, 0u);
  EXPECT_TRUE(slow_limiter);
  EXPECT_NE(log().find("Presentation lifecycle export: domain=1"), std::string::npos) << log();
  EXPECT_NE(log().find("Native presentation report: sample=0 calls="), std::string::npos)
      << log();
}

}  // namespace
}  // namespace vorla
