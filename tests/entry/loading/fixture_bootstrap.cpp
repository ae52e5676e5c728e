// A stand-in bootstrap (built as winmm.dll) that records the loading calls
// it receives and answers the status exports with values a test sets.

#include <windows.h>

#include <atomic>
#include <cstring>

#include "bootstrap/splash/loading_splash.h"

namespace {

std::atomic<uint32_t> g_begins{0};
std::atomic<uint32_t> g_ends{0};
std::atomic<uint32_t> g_begin_tick{0};
vorla::bootstrap::BootstrapStatus g_bootstrap{};
bool g_bootstrap_answers = true;

}  // namespace

extern "C" __declspec(dllexport) void __stdcall VorlaBeginLoading() {
  // The post-increment yields the old count, so only the first call stamps the tick; a second call
  // raises g_begins to 2 and leaves g_begin_tick as it was.
  if (g_begins++ == 0) g_begin_tick = GetTickCount();
}

extern "C" __declspec(dllexport) void __stdcall VorlaEndLoading() { ++g_ends; }

#ifndef FIXTURE_WITHOUT_LOADING_STATUS
extern "C" __declspec(dllexport) int __stdcall VorlaGetLoadingStatus(
    vorla::splash::LoadingStatus* status) {
  // The caller must set size before the call; a null pointer or another size gets 0 back and
  // nothing is written.
  if (!status || status->size != 28) return 0;
  status->version = 1;
  status->begin_tick = g_begin_tick;
  status->shown_tick = g_begins ? 4242 : 0;
  status->ended_tick = g_ends ? 4343 : 0;
  status->error = 77;
  status->bitmap_loaded = 1;
  return 1;
}
#endif

extern "C" __declspec(dllexport) int __stdcall VorlaGetBootstrapStatus(
    vorla::bootstrap::BootstrapStatus* status) {
  if (!status || status->size != 36 || !g_bootstrap_answers) return 0;
  *status = g_bootstrap;
  // The copy above also replaced the caller's size with the stored one, which is zero until a test
  // sets a status, so it is put back.
  status->size = 36;
  return 1;
}

// Test controls.
extern "C" __declspec(dllexport) void FixtureSetBootstrapStatus(
    const vorla::bootstrap::BootstrapStatus* status, int answers) {
  g_bootstrap = *status;
  g_bootstrap_answers = answers != 0;
}

extern "C" __declspec(dllexport) uint32_t FixtureLoadingCalls(int ends) {
  return ends ? g_ends.load() : g_begins.load();
}
