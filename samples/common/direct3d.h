#pragma once
// Direct3D 8 as a game meets it, on one of three roads:
// - vulkan and native: the runtime's d3d8.dll beside the program, reached as
//   the game reaches it with the bootstrap installed: the settings a user
//   writes choose the back end, the startup export runs the startup session,
//   then Direct3DCreate8;
// - system: the system's own d3d8.dll, loaded by its full path, with no
//   runtime in the process.
// Then one windowed device with presentation flags 0: the Vulkan device
// refuses a lockable back buffer, so frames are read back the same way on
// every road (see frame_readback.h).

#include <windows.h>

#include <d3d8.h>

#include <optional>
#include <string>
#include <string_view>

#include "samples/common/com_ptr.h"

namespace vorla::demo {

enum class Road { Vulkan, Native, System };

// A managed, write-only vertex buffer of `fvf` holding a copy of `bytes`
// bytes at `vertices`.
ComPtr<IDirect3DVertexBuffer8> make_vertex_buffer(IDirect3DDevice8* device, const void* vertices, UINT bytes,
                                                  DWORD fvf);

// The road a sample takes without --backend: the runtime's default back end.
constexpr Road kDefaultRoad = Road::Vulkan;

std::optional<Road> parse_road(std::wstring_view name);
const char* road_name(Road road);

class Direct3D {
 public:
  // Loads Direct3D 8 for `road` and creates its factory; `program_folder`
  // holds the runtime and its settings file on the runtime's roads.
  Direct3D(Road road, const std::wstring& program_folder);

  void create_device(HWND window, UINT width, UINT height);

  IDirect3DDevice8* device() const { return device_.get(); }
  D3DFORMAT back_buffer_format() const { return back_buffer_format_; }

  // Which back end answers this factory, for a person to read: the system
  // Direct3D 8 alone, or the runtime's Vulkan or Native back end.
  const std::string& back_end() const { return back_end_; }

 private:
  // d3d8.dll, loaded for as long as the sample holds objects it made.
  class Library {
   public:
    Library(Road road, const std::wstring& program_folder);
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
  std::string back_end_;
};

}  // namespace vorla::demo
