#pragma once
// The game modules the script trace attaches to, as data: their names, the
// SHA-256 of their files, the decorated names of the exports it uses, and
// which module counts as the game executable.

namespace vorla {

struct ScriptTraceModuleFile {
  const wchar_t* name;
  const char* digest;  // 64 hexadecimal characters
};

struct ScriptTraceModules {
  ScriptTraceModuleFile message;        // the message queue and its verbose sinks
  ScriptTraceModuleFile game_objects;   // composite dispatch, state-machine commands
  ScriptTraceModuleFile level_runtime;  // object names
  ScriptTraceModuleFile basic_modes;    // the console
  // The module whose imports of the two script functions are hooked; null
  // means the process's main module.
  const wchar_t* executable;

  // X_MessageMFC.dll: the three verbose pointers (posted, sent, warnings).
  const char* posted_sink;
  const char* sent_sink;
  const char* warnings_sink;
  // X_MessageMFC.dll, optional: the pending list, filter vector, lock depth.
  const char* pending_list;
  const char* verbose_filters;
  const char* lock_depth;
  // X_MessageMFC.dll: the console's registration functions.
  const char* set_sent;
  const char* clear_sent;
  const char* set_warnings;
  const char* clear_warnings;
  // X_LevelRuntimeMFC.dll
  const char* get_name;
  // X_GameObjectsMFC.dll
  const char* send_messages;
  const char* send_fsm_command;
};

// The game's own modules.
const ScriptTraceModules& script_trace_game_modules();

}  // namespace vorla
