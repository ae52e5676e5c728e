// Built by the i686 cross compiler for the emulated CPU: the few system
// calls the fault guard makes (thread-local slots and the vectored handler
// list) for one thread, reached through the import slots the compiler calls
// them by, and the system's offer of a fault to the vectored handler.

#include <windows.h>

#include "tests/core/hooks/system_i686.h"

// No C++ exception passes in the emulated CPU, but the compiler's unwind
// tables name their personality routine all the same.
extern "C" void __gxx_personality_v0() {}

extern "C" {
void* system_tls_slots[kSystemTlsSlots];
DWORD system_tls_used = 0;
PVECTORED_EXCEPTION_HANDLER system_vectored_handler = nullptr;
}

namespace {

DWORD WINAPI tls_alloc() { return system_tls_used < kSystemTlsSlots ? system_tls_used++ : TLS_OUT_OF_INDEXES; }
BOOL WINAPI tls_free(DWORD) { return TRUE; }
LPVOID WINAPI tls_get_value(DWORD slot) { return slot < kSystemTlsSlots ? system_tls_slots[slot] : nullptr; }
BOOL WINAPI tls_set_value(DWORD slot, LPVOID value) {
  if (slot >= kSystemTlsSlots) return FALSE;
  system_tls_slots[slot] = value;
  return TRUE;
}
PVOID WINAPI add_vectored_handler(ULONG, PVECTORED_EXCEPTION_HANDLER handler) {
  system_vectored_handler = handler;
  return reinterpret_cast<PVOID>(handler);
}
ULONG WINAPI remove_vectored_handler(PVOID) {
  system_vectored_handler = nullptr;
  return 1;
}

}  // namespace

extern "C" {
decltype(&tls_alloc) imp_tls_alloc asm("__imp__TlsAlloc@0") = &tls_alloc;
decltype(&tls_free) imp_tls_free asm("__imp__TlsFree@4") = &tls_free;
decltype(&tls_get_value) imp_tls_get_value asm("__imp__TlsGetValue@4") = &tls_get_value;
decltype(&tls_set_value) imp_tls_set_value asm("__imp__TlsSetValue@8") = &tls_set_value;
decltype(&add_vectored_handler) imp_add_vectored_handler asm("__imp__AddVectoredExceptionHandler@8") =
    &add_vectored_handler;
decltype(&remove_vectored_handler) imp_remove_vectored_handler asm("__imp__RemoveVectoredExceptionHandler@4") =
    &remove_vectored_handler;

LONG offer_fault(DWORD code, SystemResume* thread) {
  EXCEPTION_RECORD record{};
  record.ExceptionCode = code;
  record.ExceptionAddress = reinterpret_cast<void*>(thread->eip);
  CONTEXT context{};
  context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
  context.Eip = thread->eip;
  context.Esp = thread->esp;
  context.Ebp = thread->ebp;
  EXCEPTION_POINTERS pointers{&record, &context};
  const LONG verdict = system_vectored_handler ? system_vectored_handler(&pointers) : EXCEPTION_CONTINUE_SEARCH;
  *thread = {context.Eip, context.Esp, context.Ebp};
  return verdict;
}
}
