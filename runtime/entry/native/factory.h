#pragma once
// The native back end's factory and device: wrappers over the system
// runtime's IDirect3D8 and IDirect3DDevice8 that forward every call.

#include <windows.h>

#include <d3d8.h>

#include <memory>

#include "runtime/entry/presentation/device_observer.h"

namespace vorla::native {

// Makes the presentation policy of one device; null when it cannot.
using ObserverFactory = std::unique_ptr<DeviceObserver> (*)(const ObserverCreationInfo&);

// Takes over the caller's reference to `system_factory`. Null for a null
// factory, and null (the factory released) when no wrapper can be made.
// Every device it creates is observed through `observer_factory` when given.
IDirect3D8* make_native_factory(IDirect3D8* system_factory,
                                ObserverFactory observer_factory = nullptr);

// Creates a system device on `system_factory` and wraps it. The wrapper's
// GetDirect3D answers `factory_for_get_direct3d` (a new reference is kept).
// With `supplied_caps` the device answers GetDeviceCaps with that copy and
// never asks the system device. An observer that refuses the parameters
// fails creation with E_INVALIDARG before the system sees them; otherwise
// the system's result is returned unchanged.
HRESULT wrap_native_device(IDirect3D8* system_factory, IDirect3D8* factory_for_get_direct3d,
                           UINT adapter, D3DDEVTYPE device_type, HWND focus_window,
                           DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                           IDirect3DDevice8** out_device, ObserverFactory observer_factory,
                           const D3DCAPS8* supplied_caps);

}  // namespace vorla::native
