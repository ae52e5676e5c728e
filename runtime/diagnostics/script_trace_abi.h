#pragma once
// The game functions the script trace calls and stands in for, with the
// calling conventions their decorated names give them on the 32-bit game.

#include <cstdint>

#include "runtime/core/game_abi.h"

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
