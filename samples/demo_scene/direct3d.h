#pragma once
// Direct3D 8 as a game meets it: d3d8.dll found by name (so the copy beside
// the program wins), Direct3DCreate8 with the SDK version, and one windowed
// device with a lockable back buffer so the last frame can be read back.

#include <windows.h>

#include <d3d8.h>

#include "samples/demo_scene/com_ptr.h"

namespace vorla::demo {

class Direct3D {
 public:
  Direct3D(HWND window, UINT width, UINT height);

  IDirect3DDevice8* device() const { return device_.get(); }
  D3DFORMAT back_buffer_format() const { return back_buffer_format_; }

 private:
  // d3d8.dll, loaded for as long as the demo holds objects it made.
  class Library {
   public:
    Library();
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return module_; }

   private:
    HMODULE module_;
  };

  // Declared first so that it goes last: the objects below live in it.
  Library library_;
  ComPtr<IDirect3D8> factory_;
  ComPtr<IDirect3DDevice8> device_;
  D3DFORMAT back_buffer_format_ = D3DFMT_UNKNOWN;
};

}  // namespace vorla::demo
