#pragma once
// The bootstrap DLL's own module handle, stored by its entry point.

#include <windows.h>

namespace vorla::bootstrap {

// The longest path a module's file name can have, in characters.
inline constexpr DWORD kLongPath = 32768;

HMODULE module_handle();
void set_module_handle(HMODULE module);

}  // namespace vorla::bootstrap
