#pragma once
// The calling conventions of the game's own functions on the 32-bit game:
// member functions take `this` in ECX (thiscall), static functions with a
// fast-call decorated name take their first two arguments in ECX and EDX
// (fastcall); handlers that the runtime's emitted code calls pop their
// arguments (stdcall). x86-64 has one convention, so
// the attributes apply to 32-bit builds only.

#if defined(__i386__)
#define VORLA_GAME_THISCALL __attribute__((thiscall))
#define VORLA_GAME_FASTCALL __attribute__((fastcall))
#define VORLA_GAME_STDCALL __attribute__((stdcall))
#else
#define VORLA_GAME_THISCALL
#define VORLA_GAME_FASTCALL
#define VORLA_GAME_STDCALL
#endif
