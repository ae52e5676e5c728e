#include <windows.h>

#include "runtime/ir/stream/thread_name.h"

namespace vorla::ir {

void name_current_thread(const wchar_t* name) {
  // Thread names are a Windows 10 addition: resolved at run time so that the
  // runtime still loads where they are missing.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  const HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  const auto set = kernel != nullptr ? reinterpret_cast<SetDescription>(reinterpret_cast<void (*)()>(
                                           GetProcAddress(kernel, "SetThreadDescription")))
                                     : nullptr;
  if (set != nullptr) set(GetCurrentThread(), name);
}

}  // namespace vorla::ir
