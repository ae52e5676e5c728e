// A stand-in for the game executable's use of the object module: it imports
// composite dispatch and the state-machine command under their decorated
// names (script_trace_host_imports.def) and calls them through its import
// slots, as the game's main loop and level scripts do.

#include <cstdint>

extern "C" {

__declspec(dllimport) void host_import_send_messages(void* composite);
__declspec(dllimport) uint8_t host_import_send_fsm_command(void* fsm, const void* command);

__declspec(dllexport) void host_dispatch(void* composite) { host_import_send_messages(composite); }

__declspec(dllexport) uint8_t host_command(void* fsm, const void* command) {
  return host_import_send_fsm_command(fsm, command);
}

}
