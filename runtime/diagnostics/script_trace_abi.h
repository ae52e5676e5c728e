#pragma once
// The game functions the script trace calls and stands in for, with the
// calling conventions their decorated names give them on the 32-bit game:
// member functions take `this` in ECX (thiscall), the static console
// functions take their first argument in ECX too (fastcall). x86-64 has one
// convention, so the attributes apply to 32-bit builds only.

#include <cstdint>

#if defined(__i386__)
#define VORLA_GAME_THISCALL __attribute__((thiscall))
#define VORLA_GAME_FASTCALL __attribute__((fastcall))
#else
#define VORLA_GAME_THISCALL
#define VORLA_GAME_FASTCALL
#endif

namespace vorla {

// X_FSMComposite::sendMessages
using GameSendMessages = void(VORLA_GAME_THISCALL*)(void* composite);
// X_LevelRuntimeFSM::sendFSMCommand; the result is a byte boolean.
using GameSendFsmCommand = uint8_t(VORLA_GAME_THISCALL*)(void* fsm, const void* command);
// X_LevelRuntimeObjectBase::getName; returns a reference to a game string.
using GameGetName = const void*(VORLA_GAME_THISCALL*)(const void* object);
// X_MessageQueue::setSentMessagesObject and setWarningsObject.
using GameSetVerbose = void(VORLA_GAME_FASTCALL*)(void* verbose);
// X_MessageQueue::clearSentMessagesObject and clearWarningsObject.
using GameClearVerbose = void(VORLA_GAME_FASTCALL*)();
// The one entry of a verbose object's function table: prints one message.
using GameVerboseText = void(VORLA_GAME_THISCALL*)(void* verbose, const char* text);

}  // namespace vorla
