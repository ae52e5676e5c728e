// A stand-in for the game's message module: the three verbose pointers the
// game prints through, the queue's status objects and the console's
// registration functions, exported under the game's decorated names
// (script_trace_message_fixture.def). Built for the x86-64 tests only, where
// every function has one calling convention.

#include <cstdint>

extern "C" {

void* mq_posted_sink = nullptr;
void* mq_sent_sink = nullptr;
void* mq_warnings_sink = nullptr;
// The pending-message list (count at byte 20) and the filter vector (begin
// and end pointers); tests fill them in.
uint8_t mq_pending_list[32] = {};
uint8_t mq_verbose_filters[32] = {};
int32_t mq_lock_depth = 0;

void mq_set_sent(void* verbose) { mq_sent_sink = verbose; }
void mq_clear_sent() { mq_sent_sink = nullptr; }
void mq_set_warnings(void* verbose) { mq_warnings_sink = verbose; }
void mq_clear_warnings() { mq_warnings_sink = nullptr; }

// What the game does with a message: it prints it through the verbose
// object's first function, when there is an object. 0 posted, 1 sent,
// 2 warnings.
void mq_print(int sink, const char* text) {
  void* verbose = sink == 0 ? mq_posted_sink : sink == 1 ? mq_sent_sink : mq_warnings_sink;
  if (verbose == nullptr) return;
  using Print = void (*)(void*, const char*);
  const Print print = (*static_cast<Print* const*>(verbose))[0];
  print(verbose, text);
}

}
