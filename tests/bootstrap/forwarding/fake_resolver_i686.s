# Stand-in for the resolver the i686 forwarding stubs call, for running the
# stubs in an emulated CPU: records the index it was asked for and its stack
# pointer, wrecks every register and the arithmetic flags (so the stubs must
# restore them all), and answers the address of fake_target, where the
# emulation stops.
  .text
  .globl _vorla_resolve_forwarded_export
_vorla_resolve_forwarded_export:
  movl 4(%esp), %eax
  movl %eax, _resolver_index
  movl %esp, _resolver_esp
  movl $0xdead0001, %ebx
  movl $0xdead0002, %ecx
  movl $0xdead0003, %edx
  movl $0xdead0004, %esi
  movl $0xdead0005, %edi
  movl $0xdead0006, %ebp
  xorl %eax, %eax
  movl $_fake_target, %eax
  ret

  .globl _fake_target
_fake_target:
  hlt

  .p2align 2
  .globl _resolver_index
_resolver_index:
  .long 0xffffffff
  .globl _resolver_esp
_resolver_esp:
  .long 0
