#pragma once
// What the render capture tests share: COM ownership, a real window, Wine's
// own Direct3D 8 with a device on that window, a small vertex shader and a
// triangle to draw, and the capture files read back as JSON lines.

#include <windows.h>

#include <d3d8.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/scratch.h"
#include "tests/support/test_window.h"

namespace vorla::testing {

// Owns one COM reference and releases it with the pointer.
template <typename Interface>
struct Releaser {
  void operator()(Interface* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename Interface>
using Com = std::unique_ptr<Interface, Releaser<Interface>>;

// The running test program's file name, as a capture names a caller module.
inline std::string program_file_name() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  const std::string whole(path, length);
  return whole.substr(whole.rfind('\\') + 1);
}

// The back buffer of a test device; a size of zero takes the window's client
// area.
struct BackBuffer {
  UINT width = 0;
  UINT height = 0;
  bool depth = false;  // an automatic D24S8 depth-stencil buffer
};

// Wine's own Direct3D 8, loaded from the system folder so that no runtime of
// ours beside the test program is picked up; the factory is released before
// the library is unloaded.
class SystemDirect3D {
 public:
  SystemDirect3D() {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    module_ = LoadLibraryExW((std::wstring(folder, length) + L"\\d3d8.dll").c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module_ == nullptr) return;
    using Create = IDirect3D8*(WINAPI*)(UINT);
    const auto create = reinterpret_cast<Create>(
        reinterpret_cast<void*>(GetProcAddress(module_, "Direct3DCreate8")));
    if (create != nullptr) factory_.reset(create(D3D_SDK_VERSION));
  }
  ~SystemDirect3D() {
    factory_.reset();
    if (module_ != nullptr) FreeLibrary(module_);
  }
  SystemDirect3D(const SystemDirect3D&) = delete;
  SystemDirect3D& operator=(const SystemDirect3D&) = delete;

  // Null when the library or its factory could not be had.
  IDirect3D8* factory() const { return factory_.get(); }

  // A windowed device with software vertex processing on `window`; the
  // creation's result, `device` set only on success.
  HRESULT create_device(HWND window, const BackBuffer& back_buffer,
                        Com<IDirect3DDevice8>& device) const {
    if (factory_ == nullptr) return D3DERR_NOTAVAILABLE;
    D3DPRESENT_PARAMETERS parameters{};
    parameters.Windowed = TRUE;
    parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
    parameters.BackBufferFormat = D3DFMT_X8R8G8B8;
    parameters.BackBufferWidth = back_buffer.width;
    parameters.BackBufferHeight = back_buffer.height;
    parameters.EnableAutoDepthStencil = back_buffer.depth ? TRUE : FALSE;
    if (back_buffer.depth) parameters.AutoDepthStencilFormat = D3DFMT_D24S8;
    parameters.hDeviceWindow = window;
    IDirect3DDevice8* created = nullptr;
    const HRESULT result =
        factory_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, &created);
    if (SUCCEEDED(result)) device.reset(created);
    return result;
  }

 private:
  HMODULE module_ = nullptr;
  Com<IDirect3D8> factory_;
};

// vs.1.1: mov oPos, v0
inline constexpr DWORD kFunction[] = {0xFFFE0101, 0x00000001, 0xC00F0000, 0x90E40000,
                                      0x0000FFFF};
// Stream 0, register 0 as three floats, end.
inline constexpr DWORD kDeclaration[] = {0x20000000, 0x40020000, 0xFFFFFFFF};

// A transformed, coloured triangle the fixed-function pipeline draws as is.
struct Vertex {
  float x, y, z, rhw;
  DWORD color;
};
inline constexpr DWORD kVertexFormat = D3DFVF_XYZRHW | D3DFVF_DIFFUSE;
inline constexpr Vertex kTriangle[3] = {
    {10.0f, 10.0f, 0.5f, 1.0f, 0xFFFF0000},
    {100.0f, 10.0f, 0.5f, 1.0f, 0xFF00FF00},
    {10.0f, 100.0f, 0.5f, 1.0f, 0xFF0000FF},
};

// The files in `folder` in name order; only those ending in `extension` when
// one is given.
inline std::vector<std::filesystem::path> capture_files(const std::filesystem::path& folder,
                                                        std::string_view extension = {}) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (extension.empty() || entry.path().extension() == extension)
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// A capture file as parsed lines; a line left without its newline or ending
// in a carriage return fails the test.
inline std::vector<nlohmann::json> capture_lines(const std::filesystem::path& file) {
  const std::string text = read_file(file);
  std::vector<nlohmann::json> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    EXPECT_NE(end, std::string::npos) << "every line ends with a newline";
    if (end == std::string::npos) break;
    const std::string line = text.substr(start, end - start);
    EXPECT_TRUE(line.empty() || line.back() != '\r') << "no carriage return";
    lines.push_back(nlohmann::json::parse(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace vorla::testing
