// A stand-in for the game's console module: it imports the message queue's
// four registration functions under their decorated names
// (script_trace_console_imports.def) and calls them through its import
// slots, as the console's commands do.

extern "C" {

__declspec(dllimport) void console_set_sent(void* verbose);
__declspec(dllimport) void console_clear_sent();
__declspec(dllimport) void console_set_warnings(void* verbose);
__declspec(dllimport) void console_clear_warnings();

// 0 registers `verbose` for sent messages, 1 clears it, 2 registers it for
// warnings, 3 clears that.
__declspec(dllexport) void console_command(int command, void* verbose) {
  switch (command) {
    case 0: console_set_sent(verbose); break;
    case 1: console_clear_sent(); break;
    case 2: console_set_warnings(verbose); break;
    case 3: console_clear_warnings(); break;
    default: break;
  }
}

}
