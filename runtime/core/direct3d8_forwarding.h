/*
 * Passes each call, arguments unchanged, to another IDirect3D8 and returns that object's result as
 * it is. Nothing is cached, checked or translated on the way, so adapter ordinals, mode indices
 * and error codes are those of the inner factory. A derived class supplies the inner pointer on
 * construction and keeps it valid for as long as calls can arrive. Since slots are forwarded one
 * by one, a class that changes the meaning of an argument has to override every slot that takes
 * it.
 */
#pragma once
// The one forwarder of IDirect3D8: every slot after IUnknown's three goes to
// an inner factory. The objects that stand over a factory (the game's
// factory proxy, the native factory, the native probe's query object) derive
// from it and override only the slots they change; IUnknown stays theirs.

#include <windows.h>

#include <d3d8.h>

namespace vorla {

// `Base` is IDirect3D8 or a class that implements IUnknown over it.
template <typename Base = IDirect3D8>
class Direct3D8Forwarding : public Base {
 public:
  // The override keyword here and below makes a signature that differs from the interface a
  // compile error. Slot order comes from IDirect3D8 itself, so the order of these methods doesn't
  // matter.
  HRESULT STDMETHODCALLTYPE RegisterSoftwareDevice(void* initialize) override {
    return inner_->RegisterSoftwareDevice(initialize);
  }
  // Bounds the adapter argument of the other slots: valid ordinals run from 0 to this count less
  // one. An override that hides or renumbers adapters must treat those slots alike.
  UINT STDMETHODCALLTYPE GetAdapterCount() override { return inner_->GetAdapterCount(); }
  HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT adapter, DWORD flags,
                                                 D3DADAPTER_IDENTIFIER8* identifier) override {
    return inner_->GetAdapterIdentifier(adapter, flags, identifier);
  }
  // Goes together with EnumAdapterModes, whose mode index runs below this count. Filtering modes
  // in only one of the two would leave callers with gaps or indices out of range.
  UINT STDMETHODCALLTYPE GetAdapterModeCount(UINT adapter) override {
    return inner_->GetAdapterModeCount(adapter);
  }
  HRESULT STDMETHODCALLTYPE EnumAdapterModes(UINT adapter, UINT mode,
                                             D3DDISPLAYMODE* out) override {
    return inner_->EnumAdapterModes(adapter, mode, out);
  }
  HRESULT STDMETHODCALLTYPE GetAdapterDisplayMode(UINT adapter, D3DDISPLAYMODE* out) override {
    return inner_->GetAdapterDisplayMode(adapter, out);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceType(UINT adapter, D3DDEVTYPE type,
                                            D3DFORMAT display_format,
                                            D3DFORMAT back_buffer_format,
                                            WINBOOL windowed) override {
    return inner_->CheckDeviceType(adapter, type, display_format, back_buffer_format, windowed);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceFormat(UINT adapter, D3DDEVTYPE type,
                                              D3DFORMAT adapter_format, DWORD usage,
                                              D3DRESOURCETYPE resource_type,
                                              D3DFORMAT check_format) override {
    return inner_->CheckDeviceFormat(adapter, type, adapter_format, usage, resource_type,
                                     check_format);
  }
  HRESULT STDMETHODCALLTYPE CheckDeviceMultiSampleType(UINT adapter, D3DDEVTYPE type,
                                                       D3DFORMAT surface_format,
                                                       WINBOOL windowed,
                                                       D3DMULTISAMPLE_TYPE samples) override {
    return inner_->CheckDeviceMultiSampleType(adapter, type, surface_format, windowed, samples);
  }
  HRESULT STDMETHODCALLTYPE CheckDepthStencilMatch(UINT adapter, D3DDEVTYPE type,
                                                   D3DFORMAT adapter_format,
                                                   D3DFORMAT render_target_format,
                                                   D3DFORMAT depth_format) override {
    return inner_->CheckDepthStencilMatch(adapter, type, adapter_format, render_target_format,
                                          depth_format);
  }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type,
                                          D3DCAPS8* caps) override {
    return inner_->GetDeviceCaps(adapter, type, caps);
  }
  HMONITOR STDMETHODCALLTYPE GetAdapterMonitor(UINT adapter) override {
    return inner_->GetAdapterMonitor(adapter);
  }
  // The caller receives the inner factory's device directly, with no wrapper around it. A derived
  // class that must see the device's calls, or alter the presentation parameters, has to override
  // this slot.
  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                         DWORD behaviour_flags,
                                         D3DPRESENT_PARAMETERS* parameters,
                                         IDirect3DDevice8** out_device) override {
    return inner_->CreateDevice(adapter, type, focus_window, behaviour_flags, parameters,
                                out_device);
  }

 protected:
  // Takes no reference on the inner factory. It must not be null, as no slot checks it.
  explicit Direct3D8Forwarding(IDirect3D8* inner) : inner_(inner) {}
  // Protected and not virtual: code outside can't delete an object through this type, so its end
  // is left to the derived class.
  ~Direct3D8Forwarding() = default;

  // Protected so that an override can still call the inner factory for the part it doesn't change.
  IDirect3D8* inner_;  // not owned here: each derived class decides
};

}  // namespace vorla
