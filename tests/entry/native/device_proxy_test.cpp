// The device proxy the game holds, over a fake back-end device made by the
// factory proxy: identities, GetDirect3D answering the factory proxy,
// reference counts of the inner device and the owner, and Reset's line.

#include <d3d8.h>
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "runtime/core/bootstrap_configuration.h"
#include "runtime/core/log_setup.h"
#include "runtime/core/settings.h"
#include "runtime/entry/direct3d_proxy.h"
#include "runtime/interfaces/interface_ids.h"
#include "tests/entry/native/fake_device.h"
#include "tests/entry/native/fake_factory.h"
#include "tests/support/child_process.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

using testing::FakeDevice;
using testing::FakeFactory;
using testing::Journal;

// SetUp leaves each test holding one reference to factory_ and one to device_, both proxies over
// the fakes below. TearDown doesn't release them, so each test body must release both.
class DeviceProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
    // The fake begins at one reference. Starting from zero makes the one that CreateDevice adds
    // the only one, so a count of 1 later means the proxy's hold and nothing else.
    inner_device_.references = 0;
    inner_factory_.device_to_create = &inner_device_;
    // The fake refuses creation by default, so success has to be asked for.
    inner_factory_.create_result = S_OK;
    // One entry for a factory that reports three adapters: index 0 has the primary monitor, while
    // 1 and 2 get a null one.
    inner_factory_.monitors = {MonitorFromPoint(POINT{0, 0}, MONITOR_DEFAULTTOPRIMARY)};
    // No AddRef here: the proxy takes over the reference the fake starts with, and so its last
    // Release brings the fake to 0.
    factory_ = make_direct3d_proxy(&inner_factory_);
    ASSERT_NE(factory_, nullptr);
    D3DPRESENT_PARAMETERS parameters{};
    parameters.Windowed = TRUE;
    ASSERT_EQ(factory_->CreateDevice(0, D3DDEVTYPE_HAL, nullptr, 0, &parameters, &device_), S_OK);
    ASSERT_NE(device_, nullptr);
  }
  // Runs before the fixture's members are destroyed, so logging is switched off while folder_
  // still exists.
  void TearDown() override { configure_logging(nullptr, nullptr, nullptr); }
  // Reads the file afresh on each call, so lines written since the last call are seen. A missing
  // file gives an empty string.
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log")
               ? testing::read_file(folder_ / "VORLA.log")
               : std::string();
  }

  testing::ScratchFolder folder_;
  // Must stay above inner_device_, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  Journal journal_;
  FakeDevice inner_device_{journal_};
  FakeFactory inner_factory_;
  IDirect3D8* factory_ = nullptr;
  IDirect3DDevice8* device_ = nullptr;
};

TEST_F(DeviceProxyTest, GameHoldsTheProxiesNeverTheBackEndObjects) {
  EXPECT_NE(device_, static_cast<IDirect3DDevice8*>(&inner_device_));
  // The runtime's own installers may ask the inner device at creation; the
  // game's question is answered by the proxy alone.
  const auto asked_before = journal_.size();
  IDirect3D8* parent = nullptr;
  ASSERT_EQ(device_->GetDirect3D(&parent), S_OK);
  EXPECT_EQ(parent, factory_);
  // GetDirect3D handed out a new reference. Kept, it would stop the factory's count from reaching
  // 0 at the end.
  parent->Release();
  // The start is kept as an index because a growing journal may move its storage and invalidate
  // iterators.
  EXPECT_EQ(std::find(journal_.begin() + asked_before, journal_.end(), "device:GetDirect3D"), journal_.end())
      << "the inner device was not asked";

  EXPECT_EQ(device_->QueryInterface(native::kIidDirect3DDevice8, nullptr), E_POINTER);
  // A non-null start value shows that the refused query really clears the pointer.
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(device_->QueryInterface(native::kIidDirect3D8, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  ASSERT_EQ(device_->QueryInterface(native::kIidUnknown, &out), S_OK);
  EXPECT_EQ(out, static_cast<void*>(device_));
  EXPECT_EQ(device_->Release(), 1u);

  // With the device gone its hold on the factory is gone too, so the factory's own Release can
  // then answer 0.
  EXPECT_EQ(device_->Release(), 0u);
  EXPECT_EQ(factory_->Release(), 0u);
}

TEST_F(DeviceProxyTest, TheLastReleaseReleasesInnerDeviceAndOwnerOnce) {
  EXPECT_EQ(inner_device_.references, 1u);
  // The game drops the factory first; the device keeps it alive.
  EXPECT_EQ(factory_->Release(), 1u);
  // The factory proxy went from 2 to 1, not to 0, so it hasn't yet let go of the inner factory.
  EXPECT_EQ(inner_factory_.references, 1u);
  EXPECT_EQ(device_->Release(), 0u);
  EXPECT_EQ(inner_device_.references, 0u);
  // The fake stops counting at 0, so a second release would show up here and not in references.
  EXPECT_EQ(inner_device_.over_releases, 0);
  EXPECT_EQ(inner_factory_.references, 0u) << "the owner went with its last device";
  EXPECT_EQ(inner_factory_.over_releases, 0);
}

TEST_F(DeviceProxyTest, ForwardsAndLogsReset) {
  // Results are looked up by slot name, so the key has to match the method's name exactly.
  inner_device_.results["SetRenderState"] = D3DERR_INVALIDCALL;
  EXPECT_EQ(device_->SetRenderState(D3DRS_ZENABLE, 1), D3DERR_INVALIDCALL);
  EXPECT_EQ(journal_.back(), "device:SetRenderState");

  D3DPRESENT_PARAMETERS parameters{};
  EXPECT_EQ(device_->Reset(&parameters), S_OK);
  inner_device_.results["Reset"] = D3DERR_DEVICELOST;
  EXPECT_EQ(device_->Reset(&parameters), D3DERR_DEVICELOST);
  // The two codes are S_OK and D3DERR_DEVICELOST, in the order of the two Resets above.
  EXPECT_NE(log().find("[INFO] Device Reset result=0x00000000"), std::string::npos) << log();
  EXPECT_NE(log().find("Device Reset result=0x88760868"), std::string::npos) << log();

  // A failed Present is passed through.
  inner_device_.results["Present"] = D3DERR_DEVICELOST;
  EXPECT_EQ(device_->Present(nullptr, nullptr, nullptr, nullptr), D3DERR_DEVICELOST);
  EXPECT_EQ(log().find("VORLA device timing"), std::string::npos);
  device_->Release();
  factory_->Release();
}

// The adapter the game is told about carries the label of its display; the
// log keeps the factory's own description beside it.
TEST_F(DeviceProxyTest, AdaptersAreNamedAfterTheirDisplays) {
  D3DADAPTER_IDENTIFIER8 identifier{};
  ASSERT_EQ(factory_->GetAdapterIdentifier(0, 0, &identifier), S_OK);
  const std::string label = identifier.Description;
  // rfind from position 0 can match only at the start, so this asks whether the label begins with
  // "#".
  EXPECT_EQ(label.rfind("#", 0), 0u) << label;
  EXPECT_NE(label.find(" - "), std::string::npos) << label;
  EXPECT_NE(log().find("adapter=0 gpu='Fake Adapter' desktop="), std::string::npos) << log();
  EXPECT_NE(log().find("label='" + label + "'"), std::string::npos) << log();
  // The second adapter has no monitor.
  ASSERT_EQ(factory_->GetAdapterIdentifier(1, 0, &identifier), S_OK);
  // Index 1 lies past the one entry in monitors, so the text is just the suffix with the adapter's
  // index.
  EXPECT_STREQ(identifier.Description, " [D3D 1]");
  device_->Release();
  factory_->Release();
}

// A normal run skips this because of its prefix; the test below runs it in a child process that
// has the setting switched off.
TEST_F(DeviceProxyTest, DISABLED_DescriptionsStayWhenDistinctNamesAreOff) {
  load_bootstrap_configuration(GetModuleHandleW(nullptr));
  // Stops here if the ini was not picked up, since the description check would then say nothing
  // about the setting.
  ASSERT_FALSE(distinct_monitor_names_enabled());
  D3DADAPTER_IDENTIFIER8 identifier{};
  ASSERT_EQ(factory_->GetAdapterIdentifier(0, 0, &identifier), S_OK);
  EXPECT_STREQ(identifier.Description, "Fake Adapter");
  device_->Release();
  factory_->Release();
}

// The setting is loaded in a child process, so it cannot change the names the other tests in this
// process see. The ini lies in the same folder as the child's executable path.
TEST(DeviceProxyDisplayNames, DescriptionsStayWhenDistinctNamesAreOff) {
  testing::ScratchFolder folder;
  testing::write_file(folder / "VORLA.ini", "[Display]\r\nDistinctMonitorNames=0\r\n");
  const auto result = testing::run_test_in_child(
      "DeviceProxyTest.DISABLED_DescriptionsStayWhenDistinctNamesAreOff",
      folder / "native_backend_tests.exe");
  EXPECT_EQ(result.exit_code, 0u) << result.output;
}

}  // namespace
}  // namespace vorla
