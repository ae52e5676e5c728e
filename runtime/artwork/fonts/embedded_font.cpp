#include "runtime/artwork/fonts/embedded_font.h"

#include <windows.h>

namespace vorla::artwork {
namespace {

// The module that holds this code: the runtime, the bootstrap or a test
// program, each with its own font resources.
HMODULE own_module() {
  HMODULE module = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&own_module), &module))
    return nullptr;
  return module;
}

}  // namespace

EmbeddedFontBytes load_embedded_font_resource(std::wstring_view family) {
  const HMODULE module = own_module();
  if (!module || family.empty()) return {nullptr, 0};
  const std::wstring name = embedded_font_resource_name(family);
  HRSRC resource = FindResourceW(module, name.c_str(), MAKEINTRESOURCEW(10) /* RT_RCDATA */);
  if (!resource) return {nullptr, 0};
  const DWORD size = SizeofResource(module, resource);
  HGLOBAL loaded = LoadResource(module, resource);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data || size == 0) return {nullptr, 0};
  return {data, static_cast<uint32_t>(size)};
}

}  // namespace vorla::artwork
