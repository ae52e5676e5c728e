// An i686 image for the stack alignment check to refuse: one function makes
// an aligned 16-byte store to its stack without realigning it first; the
// others realign before such a store, or store unaligned.
asm(R"(
  .text
  .globl _trusts_the_stack
_trusts_the_stack:
  sub $0x2c, %esp
  movaps %xmm0, 0x10(%esp)
  add $0x2c, %esp
  ret

  .globl _realigns_first
_realigns_first:
  push %ebp
  mov %esp, %ebp
  and $-16, %esp
  sub $0x20, %esp
  movaps %xmm0, 0x10(%esp)
  movdqa 0x10(%esp), %xmm1
  leave
  ret

  .globl _stores_unaligned
_stores_unaligned:
  sub $0x2c, %esp
  movups %xmm0, 0x10(%esp)
  movdqu 0x4(%ebp), %xmm1
  add $0x2c, %esp
  ret
)");
