#include "bootstrap/forwarding/forwarding.h"

#include <windows.h>

#include <atomic>
#include <cwchar>

#include "bootstrap/forwarding/forwarded_exports.h"
#include "bootstrap/splash/loading_splash.h"

namespace vorla::bootstrap {
namespace {

// Slot k holds the resolved address of export k, zero until resolved. Two
// threads missing the same slot both resolve it and store the same value.
std::atomic<void*> g_resolved[kForwardedExportCount];
static_assert(std::atomic<void*>::is_always_lock_free);

INIT_ONCE g_load_once = INIT_ONCE_STATIC_INIT;
std::atomic<HMODULE> g_system_winmm{nullptr};

[[noreturn]] void fail_fast() {
  RaiseFailFastException(nullptr, nullptr, 0);
  // Not reached; keeps the no-return promise should the call ever come back.
  TerminateProcess(GetCurrentProcess(), ERROR_PROC_NOT_FOUND);
  for (;;) {
  }
}

BOOL CALLBACK load_system_winmm_once(PINIT_ONCE, PVOID, PVOID*) {
  return load_system_winmm() ? TRUE : FALSE;
}

}  // namespace

bool append_system_winmm_name(wchar_t (&buffer)[260], uint32_t directory_length) {
  static constexpr wchar_t kName[] = L"\\winmm.dll";
  // 247 characters of folder + 10 of name + terminator still fit in 260.
  if (directory_length == 0 || directory_length >= 248) return false;
  std::wmemcpy(buffer + directory_length, kName, std::size(kName));
  return true;
}

bool load_system_winmm() {
  wchar_t path[260] = {};
  const UINT length = GetSystemDirectoryW(path, static_cast<UINT>(std::size(path)));
  if (!append_system_winmm_name(path, length)) return false;
  // Only the system folder: a bare name would find this very module again.
  HMODULE module = LoadLibraryExW(path, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  g_system_winmm.store(module);
  return module != nullptr;
}

void* resolve_forwarded_export(uint32_t index) {
  if (index >= kForwardedExportCount) fail_fast();
  if (void* cached = g_resolved[index].load(std::memory_order_acquire)) return cached;
  if (!InitOnceExecuteOnce(&g_load_once, load_system_winmm_once, nullptr, nullptr)) fail_fast();
  splash::begin_loading_splash();
  // The nameless entry's empty name finds nothing, so its stub ends here.
  FARPROC address = GetProcAddress(g_system_winmm.load(), kForwardedExportNames[index]);
  if (address == nullptr) fail_fast();
  void* resolved = reinterpret_cast<void*>(address);
  g_resolved[index].exchange(resolved, std::memory_order_acq_rel);
  return resolved;
}

}  // namespace vorla::bootstrap

// The stubs' entry into the resolver: a plain C symbol the assembler text can
// name on both targets (cdecl on i686).
extern "C" void* vorla_resolve_forwarded_export(uint32_t index) {
  return vorla::bootstrap::resolve_forwarded_export(index);
}
