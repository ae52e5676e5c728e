#include "runtime/fixes/restore_scope.h"

#include <windows.h>

#include <cstddef>
#include <type_traits>

#include "runtime/core/hooks/exception_registration.h"

namespace vorla::fixes {

#if defined(__i386__)
namespace {

// Flags of the second (unwind) pass of frame-based exception dispatch.
constexpr DWORD kUnwinding = 0x2;
constexpr DWORD kExitUnwind = 0x4;
constexpr int kContinueSearch = 1;  // ExceptionContinueSearch

}  // namespace

int __cdecl RestoreScope::unwind_handler(void* record, void* frame, void*, void*) {
  // The unwind pass calls every frame it passes; the first pass only asks
  // who handles the exception, which this frame never does.
  const auto* exception = static_cast<const EXCEPTION_RECORD*>(record);
  if (exception->ExceptionFlags & (kUnwinding | kExitUnwind))
    static_cast<Registration*>(frame)->owner->run();
  return kContinueSearch;
}

RestoreScope::RestoreScope(void (*restore)(void*), void* context) noexcept
    : restore_(restore), context_(context) {
  // The system reads the record as {next, handler} and calls the handler
  // with the C calling convention of frame-based handlers.
  static_assert(offsetof(Registration, next) == 0 && offsetof(Registration, handler) == 4);
  static_assert(std::is_same_v<decltype(&unwind_handler), int(__cdecl*)(void*, void*, void*, void*)>);
  registration_.next = static_cast<Registration*>(exception_registration_head());
  registration_.handler = reinterpret_cast<void*>(&unwind_handler);
  registration_.owner = this;
  set_exception_registration_head(&registration_);
}

RestoreScope::~RestoreScope() {
  // Frames registered inside the hook are gone by the time it returns: the
  // chain goes on from the frame before the scope's.
  set_exception_registration_head(registration_.next);
  run();
}

#else

// The game is 32-bit: in the x86-64 test build the scope is a plain guard
// whose destructor runs on return and when a C++ exception leaves it.
RestoreScope::RestoreScope(void (*restore)(void*), void* context) noexcept
    : restore_(restore), context_(context) {}

RestoreScope::~RestoreScope() { run(); }

#endif

void RestoreScope::run() noexcept {
  if (done_) return;
  done_ = true;
  if (restore_) restore_(context_);
}

}  // namespace vorla::fixes
