#pragma once
// Puts game state back when a hook's scope ends, however it ends: on return,
// when a C++ exception leaves it, and in the 32-bit game also when one of the
// game's own exceptions unwinds through the hook. Such an exception unwinds
// by the system's frame-based handler chain, which runs no destructor of
// this compiler's code; the scope therefore also registers a frame in that
// chain whose unwind pass runs the restore. The restore runs once.
//
// A RestoreScope must be a local variable of the hook (the system accepts
// handler frames only on the thread's stack).

namespace vorla::fixes {

class RestoreScope {
 public:
  RestoreScope(void (*restore)(void* context), void* context) noexcept;
  // `restore` is called as restore(); it must outlive the scope (declare it
  // first).
  template <typename Restore>
  explicit RestoreScope(Restore& restore) noexcept
      : RestoreScope([](void* context) { (*static_cast<Restore*>(context))(); }, &restore) {}
  ~RestoreScope();
  RestoreScope(const RestoreScope&) = delete;
  RestoreScope& operator=(const RestoreScope&) = delete;

 private:
  void run() noexcept;

#if defined(__i386__)
  // The system's exception registration record, followed by its owner.
  struct Registration {
    Registration* next;
    void* handler;
    RestoreScope* owner;
  };
  static int __cdecl unwind_handler(void* record, void* frame, void* context, void* dispatcher);
  Registration registration_;
#endif
  void (*restore_)(void* context);
  void* context_;
  bool done_ = false;
};

}  // namespace vorla::fixes
