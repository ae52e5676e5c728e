#pragma once
// The bootstrap DLL's own module handle, stored by its entry point.

#include <windows.h>

namespace vorla::bootstrap {

HMODULE module_handle();
void set_module_handle(HMODULE module);

}  // namespace vorla::bootstrap
