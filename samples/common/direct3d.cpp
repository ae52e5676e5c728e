/*
 * Chooses which d3d8.dll answers, loads it, and gets a Direct3D 8 factory, a windowed device and
 * filled vertex buffers from it. On the runtime's roads the settings file is written first, then
 * the module is loaded and its startup export called, and only then does Direct3DCreate8 run from
 * that same module. The new factory is asked for its identity, which becomes the back end text.
 * create_device later works through that factory and fits its formats to the current display mode.
 * Failed checks leave as exceptions.
 */
#include "samples/common/direct3d.h"

#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "samples/common/failure.h"

namespace vorla::demo {
namespace {

using Direct3DCreate8Fn = IDirect3D8*(WINAPI*)(UINT);
using PrepareStartupGraphicsFn = void(WINAPI*)();

// What the runtime's Vulkan road reports as the adapter's driver.
constexpr char kVulkanDriverPrefix[] = "VORLA Vulkan";

// Serves both parse_road and road_name: a Road without a row here cannot be parsed and prints as
// "unknown".
constexpr struct {
  Road road;
  std::wstring_view name;
  const char* printed;
} kRoads[] = {
    {Road::Vulkan, L"vulkan", "vulkan"},
    {Road::Native, L"native", "native"},
    {Road::System, L"system", "system"},
};

std::string narrow(const std::wstring& text) { return std::filesystem::path(text).string(); }

// The choice written where the runtime reads it, as a user would write it,
// leaving every other setting of the file as it was. The launcher stays shut:
// nobody is there to press its button.
void write_settings(Road road, const std::wstring& settings_file) {
  // Every road but Vulkan would write Native here, but System never arrives: load_runtime is the
  // only caller, and Library sends System to the other loader.
  const struct {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  } settings[] = {
      {L"Renderer", L"Backend", road == Road::Vulkan ? L"Vulkan" : L"Native"},
      // lavapipe, the CPU device, is the only Vulkan device many test machines have.
      {L"Vulkan", L"AllowCpuDevice", L"1"},
      {L"Launcher", L"Enabled", L"0"},
  };
  for (const auto& setting : settings) {
    // The path has to be a full one, since Windows looks for a bare file name in its own
    // directory. The first failure throws and leaves the keys already written in place.
    if (!WritePrivateProfileStringW(setting.section, setting.key, setting.value,
                                    settings_file.c_str())) {
      fail_with_last_error("WritePrivateProfileStringW(VORLA.ini)");
    }
  }
}

HMODULE load_system_direct3d() {
  std::wstring path(MAX_PATH, L'\0');
  const UINT length = GetSystemDirectoryW(path.data(), MAX_PATH);
  // On success the length leaves out the terminator, 19 for C:\Windows\system32, so the resize
  // below cuts the string exactly there. When the buffer is too small the call returns the size it
  // needs, which the second test catches.
  if (length == 0 || length >= MAX_PATH) fail_with_last_error("GetSystemDirectoryW");
  path.resize(length);
  path += L"\\d3d8.dll";
  const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module == nullptr) fail_with_last_error("LoadLibraryExW(system d3d8.dll)");
  return module;
}

// As the bootstrap loads it: by full path, staying loaded, so that the later
// Direct3DCreate8 is answered by the same module that ran the startup session.
HMODULE load_runtime(Road road, const std::wstring& program_folder) {
  const std::wstring path = program_folder + L"\\d3d8.dll";
  // Tested before write_settings, so a missing module leaves the settings file untouched.
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    throw std::runtime_error("the " + std::string(road_name(road)) +
                             " road needs the runtime's d3d8.dll beside the program: " +
                             narrow(path) + " is missing");
  }
  write_settings(road, program_folder + L"\\VORLA.ini");
  // With this flag and a full path, Windows looks for the module's own dependencies in the
  // module's folder instead of the program's.
  const HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) fail_with_last_error("LoadLibraryExW(d3d8.dll beside the program)");
  return module;
}

template <typename Function>
Function find_export(HMODULE module, const char* name) {
  // A missing export comes through both casts as null, so callers have to test the result. Nothing
  // checks Function against the export: its signature and calling convention must match.
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// X8R8G8B8 when the display can take it, else the display's own format.
D3DFORMAT choose_back_buffer_format(IDirect3D8* factory, D3DFORMAT display) {
  // The final TRUE asks about windowed use, matching the Windowed parameter set in create_device.
  const HRESULT supported =
      factory->CheckDeviceType(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, display, D3DFMT_X8R8G8B8, TRUE);
  return SUCCEEDED(supported) ? D3DFMT_X8R8G8B8 : display;
}

// Takes the first format that passes both tests, so D24S8 wins over D16. The first test asks
// whether the adapter offers the depth format in this display mode, the second whether it works
// together with the chosen back buffer format.
D3DFORMAT choose_depth_format(IDirect3D8* factory, D3DFORMAT display, D3DFORMAT back_buffer) {
  for (const D3DFORMAT depth : {D3DFMT_D24S8, D3DFMT_D16}) {
    if (SUCCEEDED(factory->CheckDeviceFormat(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, display,
                                             D3DUSAGE_DEPTHSTENCIL, D3DRTYPE_SURFACE, depth)) &&
        SUCCEEDED(factory->CheckDepthStencilMatch(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, display,
                                                  back_buffer, depth))) {
      return depth;
    }
  }
  throw CallFailed("CheckDepthStencilMatch (no D24S8 or D16)", D3DERR_NOTAVAILABLE);
}

std::string describe_back_end(Road road, IDirect3D8* factory) {
  D3DADAPTER_IDENTIFIER8 identifier{};
  check(factory->GetAdapterIdentifier(D3DADAPTER_DEFAULT, 0, &identifier), "GetAdapterIdentifier");
  // Both texts are fixed arrays read as C strings below, so each is forced to end inside its
  // array.
  identifier.Driver[sizeof identifier.Driver - 1] = '\0';
  identifier.Description[sizeof identifier.Description - 1] = '\0';
  std::string back_end;
  // On the runtime's roads the text follows the driver name reported, not the road requested. The
  // prefix is compared without its terminator, 12 characters, so a driver name that continues
  // after it still matches.
  if (road == Road::System) {
    back_end = "the system Direct3D 8";
  } else if (std::strncmp(identifier.Driver, kVulkanDriverPrefix,
                          sizeof kVulkanDriverPrefix - 1) == 0) {
    back_end = "the runtime's Vulkan back end";
  } else {
    back_end = "the runtime's Native back end (over the system Direct3D 8)";
  }
  return back_end + " on \"" + identifier.Description + "\"";
}

}  // namespace

// The match is exact and case-sensitive: "vulkan" is found, "Vulkan" gives nullopt.
std::optional<Road> parse_road(std::wstring_view name) {
  for (const auto& entry : kRoads) {
    if (entry.name == name) return entry.road;
  }
  return std::nullopt;
}

const char* road_name(Road road) {
  for (const auto& entry : kRoads) {
    if (entry.road == road) return entry.printed;
  }
  return "unknown";
}

Direct3D::Library::Library(Road road, const std::wstring& program_folder)
    : module_(road == Road::System ? load_system_direct3d() : load_runtime(road, program_folder)) {}

// module_ is never null here, because both loaders throw on failure and a constructor that threw
// has no destructor run.
Direct3D::Library::~Library() { FreeLibrary(module_); }

Direct3D::Direct3D(Road road, const std::wstring& program_folder)
    : library_(road, program_folder) {
  if (road != Road::System) {
    const auto prepare =
        find_export<PrepareStartupGraphicsFn>(library_.get(), "VorlaPrepareStartupGraphics");
    if (prepare == nullptr) {
      // Wine prefers its own d3d8.dll unless told otherwise.
      throw std::runtime_error(
          "the d3d8.dll beside the program is not the runtime (no VorlaPrepareStartupGraphics "
          "export); under Wine run with WINEDLLOVERRIDES=d3d8=n,b");
    }
    // Must stay ahead of the Direct3DCreate8 call below, which expects the startup session to have
    // run.
    prepare();
  }
  const auto create = find_export<Direct3DCreate8Fn>(library_.get(), "Direct3DCreate8");
  if (create == nullptr) fail_with_last_error("GetProcAddress(Direct3DCreate8)");
  // Direct3DCreate8 returns a reference the caller owns, so it is adopted without AddRef. It
  // reports failure only as null, hence the general E_FAIL.
  factory_ = ComPtr<IDirect3D8>(create(D3D_SDK_VERSION));
  if (!factory_) throw CallFailed("Direct3DCreate8", E_FAIL);
  back_end_ = describe_back_end(road, factory_.get());
}

void Direct3D::create_device(HWND window, UINT width, UINT height) {
  D3DDISPLAYMODE display{};
  check(factory_->GetAdapterDisplayMode(D3DADAPTER_DEFAULT, &display), "GetAdapterDisplayMode");
  back_buffer_format_ = choose_back_buffer_format(factory_.get(), display.Format);

  D3DPRESENT_PARAMETERS parameters{};
  parameters.BackBufferWidth = width;
  parameters.BackBufferHeight = height;
  parameters.BackBufferFormat = back_buffer_format_;
  parameters.BackBufferCount = 1;
  parameters.SwapEffect = D3DSWAPEFFECT_DISCARD;
  parameters.hDeviceWindow = window;
  parameters.Windowed = TRUE;
  parameters.EnableAutoDepthStencil = TRUE;
  parameters.AutoDepthStencilFormat =
      choose_depth_format(factory_.get(), display.Format, back_buffer_format_);
  parameters.Flags = 0;
  // put() releases any earlier device before CreateDevice runs, so after a failed second call the
  // object holds no device.
  check(factory_->CreateDevice(D3DADAPTER_DEFAULT, D3DDEVTYPE_HAL, window,
                               D3DCREATE_SOFTWARE_VERTEXPROCESSING, &parameters, device_.put()),
        "CreateDevice");
}

ComPtr<IDirect3DVertexBuffer8> make_vertex_buffer(IDirect3DDevice8* device, const void* vertices, UINT bytes,
                                                  DWORD fvf) {
  ComPtr<IDirect3DVertexBuffer8> buffer;
  check(device->CreateVertexBuffer(bytes, D3DUSAGE_WRITEONLY, fvf, D3DPOOL_MANAGED, buffer.put()),
        "CreateVertexBuffer");
  BYTE* data = nullptr;
  // If this or a later check throws, the holder releases the buffer on the way out.
  check(buffer->Lock(0, bytes, &data, 0), "IDirect3DVertexBuffer8::Lock");
  std::memcpy(data, vertices, bytes);
  check(buffer->Unlock(), "IDirect3DVertexBuffer8::Unlock");
  return buffer;
}

}  // namespace vorla::demo
