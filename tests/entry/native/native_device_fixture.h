// A native factory over the system runtime, a real window and a log in a
// scratch folder: what the native device cases start from.
#pragma once

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/entry/native/system_d3d8.h"
#include "tests/support/scratch.h"
#include "tests/support/test_window.h"

namespace vorla::native {

// The expected log text in the device tests spells this size out as 320x200, so the two have to
// change together.
inline constexpr int kClientWidth = 320;
inline constexpr int kClientHeight = 200;

// Size and back buffer count stay 0. For a windowed device the system then takes the size of the
// window's client area.
inline D3DPRESENT_PARAMETERS windowed_parameters(HWND window) {
  D3DPRESENT_PARAMETERS parameters{};
  parameters.Windowed = TRUE;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  parameters.hDeviceWindow = window;
  return parameters;
}

// The count an object holds, read without changing it.
inline ULONG references_of(IUnknown* object) {
  // Release returns the count after its decrement, which is the count before this AddRef. The
  // caller must hold a reference of its own.
  object->AddRef();
  return object->Release();
}

// The fixture owns one reference to the system factory. A test that gives it to a wrapper either
// adds one first or sets system_factory_ to null.
class NativeDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(),
                                  folder_.path().wstring().c_str()));
    ASSERT_NE(window_.get(), nullptr);
    ASSERT_EQ(system_.load(nullptr), kSystemReady);
    system_factory_ = system_.create()(D3D_SDK_VERSION);
    ASSERT_NE(system_factory_, nullptr);
  }
  void TearDown() override {
    // Null when a test gave the reference away or SetUp stopped early.
    if (system_factory_ != nullptr) system_factory_->Release();
    configure_logging(nullptr, nullptr, nullptr);
  }
  std::string log() const {
    return std::filesystem::exists(folder_ / "VORLA.log") ? testing::read_file(folder_ / "VORLA.log")
                                                          : std::string();
  }

  testing::ScratchFolder folder_;
  testing::TestWindow window_{L"native device", kClientWidth, kClientHeight};
  SystemD3D8 system_;
  IDirect3D8* system_factory_ = nullptr;
};

}  // namespace vorla::native
