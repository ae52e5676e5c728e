#pragma once
// The words the audio emulation shares with the diagnostic hotkeys. Plain
// process-wide atomics: the emulation's engine and streaming threads and
// the game thread's hotkeys read and change them without a lock.

#include <atomic>
#include <cstdint>

namespace vorla::audio {

// Grows by one each time an emulated engine finishes its initialisation.
extern std::atomic<uint32_t> audio_engine_count;

// 1 once an engine has created its diagnostic capture taps.
extern std::atomic<uint8_t> audio_capture_available;

// Grows by one per capture request; the streaming thread saves the recent
// audio whenever it differs from the value it handled last.
extern std::atomic<uint32_t> audio_capture_requests;

// 0 OFF, 1 ON, 2 DRY, 3 WET: the debug comparison path of the audio graph.
extern std::atomic<uint32_t> audio_comparison_mode;

// The game's own EAX toggle (1 until the game turns it off).
uint8_t game_eax_enabled();

}  // namespace vorla::audio
