// Until the factory proxy is part of the runtime no proxy can be made: the
// factory handed over is released so that its reference is not lost.

#include "runtime/entry/direct3d_proxy.h"

#include <windows.h>

#include <d3d8.h>

namespace vorla {

IDirect3D8* make_direct3d_proxy(IDirect3D8* factory) {
  if (factory != nullptr) factory->Release();
  return nullptr;
}

}  // namespace vorla
