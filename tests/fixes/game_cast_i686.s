# Stand-in for the physics module's downward shape cast, for running the
# step lookahead's cast in an emulated CPU: a member call on the result
# record (ECX) with the origin, the length, the mask and the phantom on the
# stack. It records what it was given (where the two buffers are among it),
# fills the 0x100 bytes the lookahead gives the record, writes a hit (body
# 0x300100, normal (0, 1, 0), distance 0.25) and returns popping its four
# arguments.
  .text
  .globl _game_cast
_game_cast:
  movl %ecx, _cast_record
  movl 4(%esp), %eax
  movl %eax, _cast_origin
  movl 8(%esp), %eax
  movl %eax, _cast_length
  movl 12(%esp), %eax
  movl %eax, _cast_mask
  movl 16(%esp), %eax
  movl %eax, _cast_phantom
  pushl %edi
  movl %ecx, %edi
  movl $0x40, %ecx
  movl $0x5a5a5a5a, %eax
  cld
  rep stosl
  popl %edi
  movl _cast_record, %ecx
  movl $0x00300100, (%ecx)
  movl $0, 0x10(%ecx)
  movl $0x3f800000, 0x14(%ecx)
  movl $0, 0x18(%ecx)
  movl $0x3e800000, 0x20(%ecx)
  movl %ecx, %eax
  ret $16

  .data
  .p2align 2
  .globl _cast_record
_cast_record:
  .long 0
  .globl _cast_origin
_cast_origin:
  .long 0
  .globl _cast_length
_cast_length:
  .long 0
  .globl _cast_mask
_cast_mask:
  .long 0
  .globl _cast_phantom
_cast_phantom:
  .long 0
