#include "runtime/core/hooks/fault_guard.h"

#include <windows.h>

#include <atomic>

#include "runtime/core/hooks/exception_registration.h"

namespace vorla {
namespace {

// What __builtin_setjmp keeps: the frame pointer, the resume address and the
// stack pointer (the rest of the buffer is the compiler's own).
struct RecoveryPoint {
  void* buffer[5];
  DWORD fault_code;  // set by the handler before it resumes
};

// The thread's innermost recovery point lives in a system TLS slot: the
// handler runs on the faulting thread and must not allocate, which the
// compiler's emulated thread-locals may do on first use.
std::atomic<DWORD> g_slot{TLS_OUT_OF_INDEXES};

DWORD recovery_slot() {
  DWORD slot = g_slot.load(std::memory_order_acquire);
  if (slot != TLS_OUT_OF_INDEXES) return slot;
  const DWORD fresh = TlsAlloc();
  if (fresh == TLS_OUT_OF_INDEXES) return TLS_OUT_OF_INDEXES;
  if (g_slot.compare_exchange_strong(slot, fresh, std::memory_order_acq_rel)) return fresh;
  TlsFree(fresh);
  return slot;
}

bool recoverable(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION:
    case EXCEPTION_IN_PAGE_ERROR:
    case EXCEPTION_ILLEGAL_INSTRUCTION:
    case EXCEPTION_PRIV_INSTRUCTION:
    case EXCEPTION_INT_DIVIDE_BY_ZERO:
      return true;
    default:
      return false;
  }
}

LONG CALLBACK resume_at_recovery_point(EXCEPTION_POINTERS* exception) {
  const DWORD slot = g_slot.load(std::memory_order_acquire);
  if (slot == TLS_OUT_OF_INDEXES || !recoverable(exception->ExceptionRecord->ExceptionCode))
    return EXCEPTION_CONTINUE_SEARCH;
  auto* point = static_cast<RecoveryPoint*>(TlsGetValue(slot));
  if (point == nullptr) return EXCEPTION_CONTINUE_SEARCH;
  // Resuming is what __builtin_longjmp does: restore the guard's frame and
  // stack and jump to its receiver, which reloads everything else.
  point->fault_code = exception->ExceptionRecord->ExceptionCode;
  CONTEXT& context = *exception->ContextRecord;
#if defined(_WIN64)
  context.Rbp = reinterpret_cast<DWORD64>(point->buffer[0]);
  context.Rip = reinterpret_cast<DWORD64>(point->buffer[1]);
  context.Rsp = reinterpret_cast<DWORD64>(point->buffer[2]);
#else
  context.Ebp = reinterpret_cast<DWORD>(point->buffer[0]);
  context.Eip = reinterpret_cast<DWORD>(point->buffer[1]);
  context.Esp = reinterpret_cast<DWORD>(point->buffer[2]);
#endif
  return EXCEPTION_CONTINUE_EXECUTION;
}

#if defined(VORLA_TEST_SEAMS)
thread_local uint64_t t_guards_entered = 0;
#endif

// The handler is registered only while a guard runs, so none is left behind
// in the game when this DLL unloads.
class HandlerRegistration {
 public:
  HandlerRegistration() : handle_(AddVectoredExceptionHandler(1, &resume_at_recovery_point)) {}
  ~HandlerRegistration() {
    if (handle_ != nullptr) RemoveVectoredExceptionHandler(handle_);
  }
  HandlerRegistration(const HandlerRegistration&) = delete;
  HandlerRegistration& operator=(const HandlerRegistration&) = delete;
  bool active() const { return handle_ != nullptr; }

 private:
  void* handle_;
};

// Kept out of line: the receiver must own a frame of its own for
// __builtin_setjmp, and its locals are volatile across the second return.
__attribute__((noinline)) bool run_with_recovery(DWORD slot, void (*call)(void*), void* context,
                                                 uint32_t& fault_code) {
  // Volatile: written by the handler while this frame is suspended.
  volatile RecoveryPoint point{};
  void* volatile outer = TlsGetValue(slot);
#if defined(__i386__)
  void* volatile registration = exception_registration_head();
#endif
  if (__builtin_setjmp(const_cast<RecoveryPoint&>(point).buffer) != 0) {
#if defined(__i386__)
    // Frames the game code registered before it faulted lived on the stack
    // the resume has just left.
    set_exception_registration_head(registration);
#endif
    TlsSetValue(slot, outer);
    fault_code = point.fault_code;
    return false;
  }
  TlsSetValue(slot, const_cast<RecoveryPoint*>(&point));
  call(context);
  TlsSetValue(slot, outer);
  return true;
}

}  // namespace

bool call_guarded(void (*call)(void* context), void* context, uint32_t& fault_code) noexcept {
  fault_code = 0;
#if defined(VORLA_TEST_SEAMS)
  ++t_guards_entered;
#endif
  const DWORD slot = recovery_slot();
  const HandlerRegistration handler;
  // Without a handler a fault could not be recovered from: the call is not made.
  if (slot == TLS_OUT_OF_INDEXES || !handler.active()) return false;
  return run_with_recovery(slot, call, context, fault_code);
}

bool call_guarded(void (*call)(void* context), void* context) noexcept {
  uint32_t fault_code = 0;
  return call_guarded(call, context, fault_code);
}

#if defined(VORLA_TEST_SEAMS)
uint64_t fault_guards_entered_for_testing() { return t_guards_entered; }
#endif

}  // namespace vorla
