#pragma once
// Lookup of the import address table slot through which a loaded module calls
// a given function. Callers swap the slot's pointer to hook the call.

#include <cstdint>

namespace vorla {

// A module loaded in this process (or a copy of one): the image base,
// SizeOfImage and the address of its NT headers. Its headers must be of this
// process's own format. The fixes fill it through open_loaded_module_image,
// which checks the headers first; the import walk reads them again itself.
struct LoadedModuleImage {
  const uint8_t* base = nullptr;
  uint32_t size = 0;
  const uint8_t* nt_headers = nullptr;
};

// The one slot of the module's import tables that holds `function`; with
// `import_name`, only a slot imported under exactly that name counts. Null
// when there is no such slot, when there is more than one (a hook must be
// unambiguous), or when the import tables are malformed.
void** find_module_import_slot(const LoadedModuleImage& image, const void* function,
                               const char* import_name = nullptr);

}  // namespace vorla
