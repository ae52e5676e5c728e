#pragma once
// The runtime DLL's own module handle, stored by its entry point.

#include <windows.h>

namespace vorla {

HMODULE runtime_module_handle();
void set_runtime_module_handle(HMODULE module);

}  // namespace vorla
