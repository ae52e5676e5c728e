// A stand-in for the game's object module: composite dispatch and the
// state-machine command, exported under the game's decorated names
// (script_trace_objects_fixture.def). They note what they were called with
// and the thread's last-error value they found, and leave one of their own.

#include <windows.h>

#include <cstdint>

extern "C" {

int go_dispatch_calls = 0;
void* go_dispatched = nullptr;
int go_command_calls = 0;
void* go_command_target = nullptr;
const void* go_command_text = nullptr;
uint8_t go_command_result = 0;
DWORD go_last_error_found = 0;
DWORD go_last_error_left = 0;

void go_send_messages(void* composite) {
  go_last_error_found = GetLastError();
  ++go_dispatch_calls;
  go_dispatched = composite;
  SetLastError(go_last_error_left);
}

uint8_t go_send_fsm_command(void* fsm, const void* command) {
  go_last_error_found = GetLastError();
  ++go_command_calls;
  go_command_target = fsm;
  go_command_text = command;
  SetLastError(go_last_error_left);
  return go_command_result;
}

}
