#pragma once
// The head of a 32-bit thread's chain of exception registrations: the first
// word of its thread block, at fs:[0]. Code that resumes a thread after a
// fault inside game code puts the head back, so that no frame the faulting
// code registered is left in the chain after its stack is gone. 64-bit
// Windows keeps no such chain.

#if defined(__i386__)

namespace vorla {

inline void* exception_registration_head() {
  void* head;
  asm volatile("movl %%fs:0, %0" : "=r"(head));
  return head;
}

inline void set_exception_registration_head(void* head) { asm volatile("movl %0, %%fs:0" : : "r"(head) : "memory"); }

}  // namespace vorla

#endif
