// The native factory and device over the system runtime on a real window:
// creation with the system's chosen size written back, identities and
// reference counts, supplied capabilities, Reset and Present, and the lines
// the device leaves in the log.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/core/log_setup.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/direct3d_proxy.h"
#include "runtime/entry/native/factory.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/entry/native/system_d3d8.h"
#include "runtime/entry/presentation/device_observer.h"
#include "tests/entry/native/native_device_fixture.h"

namespace vorla::native {
namespace {

using testing::TestWindow;

TEST_F(NativeDeviceTest, WindowedCreationWritesTheSystemSizeBackAndLogs) {
  // The wrapper takes over one reference. The added one is for it, so the fixture's own remains
  // for TearDown.
  system_factory_->AddRef();
  IDirect3D8* factory = make_native_factory(system_factory_);
  ASSERT_NE(factory, nullptr);
  ASSERT_GE(factory->GetAdapterCount(), 1u);

  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window_.get());
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(),
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);
  ASSERT_NE(device, nullptr);
  // The request left the size at 0, so 320 and 200 can only have been written during creation.
  EXPECT_EQ(parameters.BackBufferWidth, static_cast<UINT>(kClientWidth));
  EXPECT_EQ(parameters.BackBufferHeight, static_cast<UINT>(kClientHeight));
  // The system counts one back buffer in its copy; the caller's stays as given.
  EXPECT_EQ(parameters.BackBufferCount, 0u) << "only the size is written back";

  IDirect3D8* parent = nullptr;
  EXPECT_EQ(device->GetDirect3D(nullptr), E_POINTER);
  ASSERT_EQ(device->GetDirect3D(&parent), S_OK);
  EXPECT_EQ(parent, factory) << "the wrapper, never the system factory";
  parent->Release();

  const std::string text = log();
  // The space at the end of the search text closes the value, so windowed=1 cannot match a longer
  // number.
  EXPECT_NE(text.find("Native D3D8 device ready: adapter=0 size=320x200 windowed=1 "),
            std::string::npos)
      << text;
  // These are the request's own values: type 1 is the HAL device, flags 0x20 is software vertex
  // processing and swap effect 1 is discard. The back buffer count of 1 is the system's, although
  // the caller's structure still says 0.
  EXPECT_NE(text.find("scoped_window_apis=1 type=1 flags=0x00000020 swap_effect=1 "
                      "back_buffers=1 msaa=0"),
            std::string::npos)
      << text;

  // The device holds a reference to the factory, so it has to go first for the factory's release
  // to answer 0.
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(NativeDeviceTest, DeviceIdentitiesAndTheLastReleaseFreeEverythingOnce) {
  IDirect3D8* system_device_owner = system_factory_;
  // Taken before the AddRef below, so it counts only what was there before the wrapper. The last
  // check compares against it.
  const ULONG factory_before = references_of(system_device_owner);
  system_factory_->AddRef();
  IDirect3D8* factory = make_native_factory(system_factory_);
  ASSERT_NE(factory, nullptr);

  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window_.get());
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(),
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);
  // One reference is the test's, the other the device's.
  EXPECT_EQ(references_of(factory), 2u) << "the device holds the factory it answers";

  EXPECT_EQ(device->QueryInterface(kIidDirect3DDevice8, nullptr), E_POINTER);
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(device->QueryInterface(kIidDirect3D8, &out), E_NOINTERFACE);
  EXPECT_EQ(out, nullptr);
  // Each successful query adds a reference. With the creator's own that makes three, which the
  // releases below take down through 2 and 1 to 0.
  for (const GUID* iid : {&kIidUnknown, &kIidDirect3DDevice8}) {
    ASSERT_EQ(device->QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(device));
  }
  EXPECT_EQ(device->Release(), 2u);
  EXPECT_EQ(device->Release(), 1u);

  EXPECT_EQ(device->Release(), 0u);
  // Read through the test's own reference, which keeps the factory valid after the device is gone.
  EXPECT_EQ(references_of(factory), 1u) << "the device gave its factory reference back";
  EXPECT_EQ(factory->Release(), 0u);
  // The system device and the wrapper's factory reference are gone: the
  // system factory is back to what only this test holds.
  EXPECT_EQ(references_of(system_device_owner), factory_before);
}

TEST_F(NativeDeviceTest, SuppliedCapabilitiesNeverReachTheSystemDevice) {
  IDirect3D8* factory = make_native_factory(system_factory_);
  // Without this, TearDown would release a reference that is no longer the fixture's.
  system_factory_ = nullptr;  // the wrapper owns it now
  ASSERT_NE(factory, nullptr);

  D3DCAPS8 supplied{};
  // 77 is no defined device type, so finding it in the answer shows that the supplied structure
  // was used and not the system's.
  supplied.DeviceType = static_cast<D3DDEVTYPE>(77);
  supplied.MaxTextureWidth = 12345;
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window_.get());
  IDirect3DDevice8* device = nullptr;
  // Called directly because CreateDevice has no parameter for capabilities.
  ASSERT_EQ(wrap_native_device(factory, factory, 0, D3DDEVTYPE_HAL, window_.get(),
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device, nullptr,
                               &supplied),
            S_OK);
  D3DCAPS8 caps{};
  // Supplied capabilities don't excuse a null pointer; it is still refused.
  EXPECT_EQ(device->GetDeviceCaps(nullptr), E_POINTER);
  ASSERT_EQ(device->GetDeviceCaps(&caps), S_OK);
  // Compares the whole structure, so a partly filled answer fails as well.
  EXPECT_EQ(std::memcmp(&caps, &supplied, sizeof caps), 0);
  EXPECT_EQ(device->Release(), 0u);

  // Without supplied capabilities the system answers.
  ASSERT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(),
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);
  ASSERT_EQ(device->GetDeviceCaps(&caps), S_OK);
  // caps still held the supplied type 77 before the call, so this value must have come from the
  // system.
  EXPECT_EQ(caps.DeviceType, D3DDEVTYPE_HAL);
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(NativeDeviceTest, FramesResetAndTheResetLine) {
  IDirect3D8* factory = make_native_factory(system_factory_);
  system_factory_ = nullptr;
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window_.get());
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(),
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);

  // The layout must match the vertex format set below: four floats for the transformed position,
  // then the diffuse colour.
  struct Vertex {
    float x, y, z, rhw;
    DWORD colour;
  };
  // With rhw given, the positions are already in pixels and need no matrices. All three corners
  // lie inside the 320 by 200 client area.
  const Vertex triangle[] = {{10, 10, 0.5f, 1, 0xFFFF0000},
                             {100, 10, 0.5f, 1, 0xFF00FF00},
                             {10, 100, 0.5f, 1, 0xFF0000FF}};
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(device->Clear(0, nullptr, D3DCLEAR_TARGET, 0xFF102030, 1.0f, 0), S_OK);
    // A fatal check, since drawing and EndScene make sense only inside an open scene.
    ASSERT_EQ(device->BeginScene(), S_OK);
    EXPECT_EQ(device->SetVertexShader(D3DFVF_XYZRHW | D3DFVF_DIFFUSE), S_OK);
    // The stride is the size of one Vertex, four 4-byte floats and a 4-byte colour: 20 bytes.
    EXPECT_EQ(device->DrawPrimitiveUP(D3DPT_TRIANGLELIST, 1, triangle, sizeof(Vertex)), S_OK);
    ASSERT_EQ(device->EndScene(), S_OK);
    EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  }

  // The back buffer holds the frame the system drew.
  IDirect3DSurface8* back = nullptr;
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
  D3DSURFACE_DESC description{};
  ASSERT_EQ(back->GetDesc(&description), S_OK);
  EXPECT_EQ(description.Width, static_cast<UINT>(kClientWidth));
  // Must be given back before the Reset below: Direct3D refuses to reset a device while its back
  // buffer is still referenced.
  back->Release();

  // A state block is recorded and ended through the wrapper.
  DWORD token = 0;
  // State calls between begin and end are recorded into the block and not applied, so the wrapper
  // has to pass all of them to the same system device.
  ASSERT_EQ(device->BeginStateBlock(), S_OK);
  EXPECT_EQ(device->SetRenderState(D3DRS_LIGHTING, FALSE), S_OK);
  ASSERT_EQ(device->EndStateBlock(&token), S_OK);
  EXPECT_NE(token, 0u);
  // The token belongs to the caller. It is deleted before the Reset, so no block is left over from
  // the old state.
  EXPECT_EQ(device->DeleteStateBlock(token), S_OK);

  // Reset to another size: the new back buffer is what the system made.
  D3DPRESENT_PARAMETERS reset = windowed_parameters(window_.get());
  // Both numbers differ from the window's 320 by 200, so a back buffer kept from before would be
  // noticed.
  reset.BackBufferWidth = 160;
  reset.BackBufferHeight = 96;
  ASSERT_EQ(device->Reset(&reset), S_OK);
  EXPECT_EQ(reset.BackBufferWidth, 160u);
  EXPECT_EQ(reset.BackBufferHeight, 96u);
  // Fetched again, because the surface read earlier was released and the Reset replaced it.
  ASSERT_EQ(device->GetBackBuffer(0, D3DBACKBUFFER_TYPE_MONO, &back), S_OK);
  ASSERT_EQ(back->GetDesc(&description), S_OK);
  EXPECT_EQ(description.Width, 160u);
  EXPECT_EQ(description.Height, 96u);
  back->Release();
  // Shows that the device can still present after the change of size.
  EXPECT_EQ(device->Present(nullptr, nullptr, nullptr, nullptr), S_OK);
  EXPECT_NE(log().find("[INFO] Native D3D8 reset: result=0x00000000"), std::string::npos)
      << log();

  // A failing Reset is the system's result and an ERROR line.
  D3DPRESENT_PARAMETERS bad = windowed_parameters(window_.get());
  // Valid swap effects start at 1, so the system rejects this request.
  bad.SwapEffect = static_cast<D3DSWAPEFFECT>(0);
  // The exact error is the system's choice, so it is kept and the expected log text is built from
  // it.
  const HRESULT failed = device->Reset(&bad);
  EXPECT_TRUE(FAILED(failed));
  char expected[64];
  // Eight hex digits padded with zeros, as in the log. The cast matches the lx conversion.
  std::snprintf(expected, sizeof expected, "Native D3D8 reset: result=0x%08lx",
                static_cast<unsigned long>(failed));
  EXPECT_NE(log().find(std::string("[ERROR] ")), std::string::npos) << log();
  EXPECT_NE(log().find(expected), std::string::npos) << log();

  // Even after a failed Reset the device must release cleanly and give back its hold on the
  // factory.
  EXPECT_EQ(device->Release(), 0u);
  EXPECT_EQ(factory->Release(), 0u);
}

TEST_F(NativeDeviceTest, TheProxyOverTheNativeFactoryLogsAdapterAndDeviceCreation) {
  D3DADAPTER_IDENTIFIER8 identifier{};
  // Read from the system directly, before the wrappers take the factory over, to have the
  // unchanged name to compare with.
  ASSERT_EQ(system_factory_->GetAdapterIdentifier(0, 0, &identifier), S_OK);
  const std::string description = identifier.Description;
  EXPECT_FALSE(description.empty());
  // Ownership runs in a chain: the proxy owns the native factory, which owns the system's.
  // Releasing the proxy is enough to free all three holds.
  IDirect3D8* proxy = make_direct3d_proxy(make_native_factory(system_factory_));
  system_factory_ = nullptr;
  ASSERT_NE(proxy, nullptr);

  // The game sees the display's label; the log keeps the system's name too.
  identifier = {};
  // The structure was cleared first, so the label cannot be left over from the system's own
  // answer.
  ASSERT_EQ(proxy->GetAdapterIdentifier(0, 0, &identifier), S_OK);
  const std::string label = identifier.Description;
  EXPECT_EQ(label.rfind("#", 0), 0u) << label;

  D3DPRESENT_PARAMETERS parameters = windowed_parameters(window_.get());
  IDirect3DDevice8* device = nullptr;
  ASSERT_EQ(proxy->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(),
                                D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK);
  // Released at once, so that device can be reused for the refused creation below.
  EXPECT_EQ(device->Release(), 0u);

  // Without presentation parameters only the result line is written.
  EXPECT_EQ(proxy->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(), 0, nullptr, &device),
            E_INVALIDARG);
  EXPECT_EQ(proxy->Release(), 0u);

  // Read after the last release, so the text covers the whole life of the proxy.
  const std::string text = log();
  const size_t adapter_line = text.find("adapter=0 gpu='" + description + "' desktop=");
  ASSERT_NE(adapter_line, std::string::npos) << text;
  // The search starts at the adapter entry, so the label must follow that adapter's description.
  EXPECT_NE(text.find("label='" + label + "'", adapter_line), std::string::npos) << text;
  // The values follow from windowed_parameters and the call: no size was asked for, hence 0x0;
  // format 22 is X8R8G8B8, behavior 0x20 is software vertex processing and swap 1 is discard.
  EXPECT_NE(text.find("CreateDevice adapter=0 requested=0x0 format=22 windowed=1 refresh=0 "
                      "interval=0x00000000 behavior=0x00000020 multisample=0 swap=1 "
                      "present_flags=0x00000000"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("CreateDevice details: type=1 backbuffers=0 auto_depth=0"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[INFO] CreateDevice result=0x00000000"), std::string::npos) << text;
  EXPECT_NE(text.find("[ERROR] "), std::string::npos) << text;
  // 0x80070057 is E_INVALIDARG, the answer to the creation without parameters.
  EXPECT_NE(text.find("CreateDevice result=0x80070057"), std::string::npos) << text;
  // Starts looking at the first successful result line. The refused creation came later, so a
  // second "requested=" would be its own. This relies on the success line having been found above,
  // as a search starting at npos finds nothing.
  EXPECT_EQ(text.find("requested=", text.find("CreateDevice result=0x00000000")),
            std::string::npos)
      << "no parameter lines without parameters: " << text;
}

// What the system's Direct3D 8 accepts, the native path accepts too, even
// where the borderless treatment cannot take the window.
TEST_F(NativeDeviceTest, TheDesktopWindowAsFocusAndDeviceWindowIsAccepted) {
  // The desktop window belongs to another thread, which is the reason the log gives below for
  // leaving it alone.
  const HWND desktop = GetDesktopWindow();
  D3DPRESENT_PARAMETERS parameters = windowed_parameters(desktop);
  // An explicit size, because 0 would ask for a back buffer as large as the whole desktop.
  parameters.BackBufferWidth = 64;
  parameters.BackBufferHeight = 64;
  IDirect3DDevice8* device = nullptr;
  // The reference: the system itself.
  ASSERT_EQ(system_factory_->CreateDevice(0, D3DDEVTYPE_HAL, desktop,
                                          D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters,
                                          &device),
            S_OK);
  // The system's device is fully gone before the native path tries the same window.
  EXPECT_EQ(device->Release(), 0u);

  // The observer brings in the presentation treatment, which the factories made without this
  // argument in the tests above do not get.
  IDirect3D8* factory = make_native_factory(system_factory_, create_presentation_observer);
  system_factory_ = nullptr;
  // Built anew, since a creation may write into the structure it is given.
  parameters = windowed_parameters(desktop);
  parameters.BackBufferWidth = 64;
  parameters.BackBufferHeight = 64;
  device = nullptr;
  // Not a fatal check, so that after a failure the factory is still released and the log still
  // examined. That is why device is tested for null below.
  EXPECT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, desktop,
                                  D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &device),
            S_OK)
      << log();
  if (device != nullptr) {
    EXPECT_EQ(device->Release(), 0u);
  }
  EXPECT_EQ(factory->Release(), 0u);
  const std::string text = log();
  EXPECT_NE(text.find("is left as it is (window of another thread); the request passes "
                      "unchanged"),
            std::string::npos)
      << text;
  // The window was passed over from the start, so there must be no attempt that had to be undone.
  EXPECT_EQ(text.find("Native D3D8 presentation rollback"), std::string::npos) << text;
}

// A Reset to fullscreen on a maximised device window, the focus window or
// another one: the system's Direct3D 8 covers the monitor with it, and so
// does the native road, borderless.
TEST_F(NativeDeviceTest, ResetToFullscreenWithAMaximisedDeviceWindowCoversTheMonitor) {
  // The primary monitor, whose top left corner is the origin of screen coordinates.
  const RECT monitor{0, 0, GetSystemMetrics(SM_CXSCREEN), GetSystemMetrics(SM_CYSCREEN)};
  TestWindow other(L"other device window", kClientWidth, kClientHeight);
  ASSERT_NE(other.get(), nullptr);
  struct Case {
    const char* name;
    HWND device_window;
  };
  // The focus window stays window_ in both cases; only the device window changes.
  const Case cases[] = {{"the focus window", window_.get()},
                        {"another window than the focus window", other.get()}};
  // Through the system itself first (the reference), then the native road.
  IDirect3D8* factories[] = {system_factory_, nullptr};
  // After this there are two references: one stays with factories[0] and is released at the end,
  // the other goes to the native factory.
  system_factory_->AddRef();  // the native factory takes one reference over
  factories[1] = make_native_factory(system_factory_, create_presentation_observer);
  system_factory_ = nullptr;
  // Running the same steps and checks on both factories means that an expectation the system
  // itself does not meet fails under the system's name.
  for (IDirect3D8* factory : factories) {
    for (const Case& c : cases) {
      // Adds the window and the factory to each failure message, since the same lines run four
      // times.
      SCOPED_TRACE(std::string(c.name) + (factory == factories[0] ? " (system)" : " (native road)"));
      // Each round has to create its device on a normal window, so that maximising happens while
      // the device exists.
      ShowWindow(c.device_window, SW_SHOWNORMAL);
      D3DPRESENT_PARAMETERS parameters = windowed_parameters(c.device_window);
      IDirect3DDevice8* device = nullptr;
      ASSERT_EQ(factory->CreateDevice(0, D3DDEVTYPE_HAL, window_.get(), D3DCREATE_SOFTWARE_VERTEXPROCESSING,
                                      &parameters, &device),
                S_OK);
      ShowWindow(c.device_window, SW_MAXIMIZE);
      // Without a maximised window the Reset would test a different case, so the test stops here.
      ASSERT_TRUE(IsZoomed(c.device_window));
      D3DPRESENT_PARAMETERS fullscreen{};
      // The back buffer takes the monitor's present size, so the Reset asks for no change of
      // resolution.
      fullscreen.BackBufferWidth = static_cast<UINT>(monitor.right);
      fullscreen.BackBufferHeight = static_cast<UINT>(monitor.bottom);
      fullscreen.BackBufferFormat = D3DFMT_X8R8G8B8;
      fullscreen.BackBufferCount = 1;
      fullscreen.SwapEffect = D3DSWAPEFFECT_DISCARD;
      fullscreen.hDeviceWindow = c.device_window;
      fullscreen.Windowed = FALSE;
      EXPECT_EQ(device->Reset(&fullscreen), S_OK) << log();
      RECT covered{};
      // Gives the outer rectangle in screen coordinates, frame included. It must equal the monitor
      // exactly: a window that is only maximised normally spares the taskbar or reaches past the
      // edges with its frame.
      GetWindowRect(c.device_window, &covered);
      EXPECT_TRUE(EqualRect(&covered, &monitor))
          << covered.left << "," << covered.top << "," << covered.right << "," << covered.bottom;
      // The device goes before the window is restored, so no fullscreen device is left when the
      // next round uses the window.
      EXPECT_EQ(device->Release(), 0u);
      ShowWindow(c.device_window, SW_RESTORE);
    }
  }
  // The native factory goes first and gives back its reference to the system factory. Only then
  // can the release of factories[0] answer 0, which shows that nothing else still holds it.
  EXPECT_EQ(factories[1]->Release(), 0u);
  EXPECT_EQ(factories[0]->Release(), 0u);
  const std::string text = log();
  // Unlike the desktop window, these belong to the test's own thread, so the treatment must take
  // them and must not be rolled back.
  EXPECT_EQ(text.find("is left as it is"), std::string::npos) << text;
  EXPECT_EQ(text.find("Native D3D8 presentation rollback"), std::string::npos) << text;
}

}  // namespace
}  // namespace vorla::native
