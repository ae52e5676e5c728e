/*
 * Gives the factory wrappers a back end whose answers a test scripts and whose calls it can count.
 * A test sets the result fields, the monitors or the device to hand out, calls through a wrapper,
 * then reads the counters and the recorded arguments. Slots without an override end in forward,
 * which refuses them. The reference count is only a number to check: reaching zero destroys
 * nothing, so the object can be a plain member or local and still be read after the last Release.
 */
#pragma once
// An IDirect3D8 that records what reaches it, for the faults the system
// runtime cannot be made to produce (failures on demand, exact reference
// counts of the inner object).

#include <windows.h>

#include <d3d8.h>

#include <type_traits>
#include <vector>

#include "runtime/interfaces/forwarding.h"

namespace vorla::testing {

// Every slot it does not script answers E_NOTIMPL (or 0): it has no inner
// factory.
class FakeFactory final : public ForwardingDirect3D8<FakeFactory, IDirect3D8> {
 public:
  FakeFactory() : ForwardingDirect3D8(nullptr) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** out) override {
    ++query_calls;
    if (out != nullptr) *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
  // At zero the count stays put and over_releases rises, so a release too many is seen and the
  // unsigned count doesn't wrap.
  ULONG STDMETHODCALLTYPE Release() override {
    if (references == 0) ++over_releases;
    else --references;
    return references;
  }
  UINT STDMETHODCALLTYPE GetAdapterCount() override { return adapter_count; }
  HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT, DWORD,
                                                 D3DADAPTER_IDENTIFIER8* out) override {
    // A failure leaves the caller's structure untouched, which lets a test see whether a wrapper
    // altered it.
    if (FAILED(identifier_result)) return identifier_result;
    if (out != nullptr) {
      *out = {};
      lstrcpynA(out->Description, "Fake Adapter", sizeof(out->Description));
    }
    return identifier_result;
  }
  // The answer depends on the index, so it shows which adapter arrived: 2 gives 42.
  UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT adapter) override { return adapter + 40; }
  HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT, D3DDISPLAYMODE* mode) override {
    if (FAILED(display_mode_result)) return display_mode_result;
    if (mode != nullptr) {
      // Only the size is written; the other fields keep the caller's values.
      mode->Width = 1024;
      mode->Height = 768;
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT adapter, D3DDEVTYPE type, D3DFORMAT display,
                                            D3DFORMAT back, WINBOOL windowed) override {
    // The other checks share check_result but record no arguments.
    last_check = {adapter, static_cast<UINT>(type), static_cast<UINT>(display),
                  static_cast<UINT>(back), static_cast<UINT>(windowed)};
    return check_result;
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT, D3DDEVTYPE, D3DFORMAT, DWORD,
                                              D3DRESOURCETYPE, D3DFORMAT) override {
    return check_result;
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT, D3DDEVTYPE, D3DFORMAT, WINBOOL,
                                                       D3DMULTISAMPLE_TYPE) override {
    return check_result;
  }
  HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT, D3DDEVTYPE, D3DFORMAT, D3DFORMAT,
                                                   D3DFORMAT) override {
    return check_result;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT, D3DDEVTYPE, D3DCAPS8*) override {
    // The count proves that the call arrived; the error alone could have come from the wrapper.
    ++caps_calls;
    return E_NOTIMPL;
  }
  HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT adapter) override {
    // An index past the list gives null, never a read out of range.
    return adapter < monitors.size() ? monitors[adapter] : nullptr;
  }
  HRESULT STDMETHODCALLTYPE CreateDevice(UINT, D3DDEVTYPE, HWND, DWORD, D3DPRESENT_PARAMETERS*,
                                         IDirect3DDevice8** out) override {
    ++create_calls;
    if (out != nullptr) *out = nullptr;
    // Success without a device_to_create answers S_OK with a null device, a case the native
    // factory has to catch.
    if (SUCCEEDED(create_result) && out != nullptr && device_to_create != nullptr) {
      device_to_create->AddRef();
      *out = device_to_create;
    }
    return create_result;
  }

  struct CheckArguments {
    UINT adapter, type, display, back, windowed;
  };

  // The initial reference is the one a wrapper takes over.
  ULONG references = 1;
  int over_releases = 0;
  int query_calls = 0;
  int caps_calls = 0;
  int create_calls = 0;
  UINT adapter_count = 3;
  // The monitor of each adapter; adapters beyond the list have none.
  std::vector<HMONITOR> monitors;
  HRESULT identifier_result = S_OK;
  HRESULT display_mode_result = S_OK;  // else every display mode is 1024 x 768
  HRESULT check_result = S_OK;
  // Creation fails until a test sets this.
  HRESULT create_result = D3DERR_NOTAVAILABLE;
  CheckArguments last_check{};
  // Handed out (with a new reference) by a successful CreateDevice.
  IDirect3DDevice8* device_to_create = nullptr;

 private:
  // Lets the base class reach the private forward.
  friend ForwardingDirect3D8;

  // The call is used only for its return type and never invoked, since there is no inner factory
  // to run it on.
  template <typename Call>
  auto forward(Direct3D8Slot, Call&&) {
    using Result = std::invoke_result_t<Call>;
    if constexpr (std::is_same_v<Result, HRESULT>) {
      return Result{E_NOTIMPL};
    } else {
      return Result();
    }
  }
};

}  // namespace vorla::testing
