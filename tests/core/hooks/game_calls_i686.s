# Stand-ins for game routines the fault guard's test calls under the guard
# (cdecl, one argument: an address).
  .text
# Registers an exception frame of its own on its stack, as a game routine
# with a handler does, then reads through its argument and returns the
# word read, unregistering the frame.
  .globl _game_call_with_frame
_game_call_with_frame:
  pushl $0
  pushl %fs:0
  movl %esp, %fs:0
  movl 12(%esp), %eax
  movl (%eax), %eax
  popl %fs:0
  addl $4, %esp
  ret
