// Creating, resetting and releasing the whole native chain many times in
// one process leaves no reference and no handle behind.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include "runtime/core/log_setup.h"
#include "runtime/entry/call_timer.h"
#include "runtime/entry/direct3d_proxy.h"
#include "runtime/entry/native/factory.h"
#include "runtime/entry/native/system_d3d8.h"
#include "tests/support/scratch.h"

namespace vorla {
namespace {

DWORD handle_count() {
  DWORD count = 0;
  EXPECT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &count));
  return count;
}

// One game session in miniature: factory, device, a frame, a Reset, teardown.
// The system factory is held by the test too, so that its count shows
// whether the chain (and the system device, which holds its factory) let go.
void run_session(HWND window) {
  native::SystemD3D8& system = native::system_d3d8();
  ASSERT_EQ(system.load(nullptr), native::kSystemReady);
  IDirect3D8* system_factory = system.create()(D3D_SDK_VERSION);
  ASSERT_NE(system_factory, nullptr);
  system_factory->AddRef();
  IDirect3D8* factory = make_direct3d_proxy(
      native::make_native_factory(system_factory, native::create_presentation_observer));
  ASSERT_NE(factory, nullptr);
  D3DPRESENT_PARAMETERS parameters{};
  parameters.Windowed = TRUE;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
  parameters.hDeviceWindow = window;
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, window,
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);
  EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF000000, 1.0f, 0), S_OK);
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_EQ(device->Reset(&parameters), S_OK);
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
  EXPECT_EQ(system_factory->Release(), 0u) << "the test held the last reference";
}

TEST(NativeLifecycle, HundredSessionsLeakNoReferenceAndNoHandle) {
  testing::ScratchFolder folder;
  ASSERT_TRUE(configure_logging((folder / "VORLA.ini").wstring().c_str(),
                                (folder / "VORLA.log").wstring().c_str(),
                                folder.path().wstring().c_str()));
  HWND window = CreateWindowExW(0, L"STATIC", L"lifecycle", WS_OVERLAPPEDWINDOW, 0, 0, 256,
                                192, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(window, nullptr);
  // The first session loads the system runtime and its drivers for good.
  run_session(window);
  const DWORD handles = handle_count();
  for (int session = 0; session < 100 && !HasFatalFailure(); ++session) run_session(window);
  EXPECT_LE(handle_count(), handles);
  DestroyWindow(window);
  configure_logging(nullptr, nullptr, nullptr);
}

TEST(CallTimer, CountsEachCallOnceAndNothingWhenDisabled) {
  CallTimerCounters counters;
  {
    CallTimer timer(counters);
    timer.stop();
    timer.stop();
  }
  { CallTimer timer(counters); }
  EXPECT_EQ(counters.calls, 2u);
  EXPECT_GE(call_timer_total_ms(counters), 0.0);

  CallTimerCounters disabled;
  disabled.enabled = 0;
  { CallTimer timer(disabled); }
  EXPECT_EQ(disabled.calls, 0u);
  disabled.ticks = 1000;
  EXPECT_EQ(call_timer_total_ms(disabled), 0.0);

  CallTimerCounters one_second;
  one_second.ticks = static_cast<uint64_t>(performance_frequency());
  EXPECT_DOUBLE_EQ(call_timer_total_ms(one_second), 1000.0);
}

}  // namespace
}  // namespace vorla
