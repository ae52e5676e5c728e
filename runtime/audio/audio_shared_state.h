#pragma once
// The words the audio emulation shares with the diagnostic hotkeys. Plain
// process-wide atomics: the emulation's engine and streaming threads and
// the game thread's hotkeys read and change them without a lock.

#include <atomic>
#include <cstdint>

namespace vorla::audio {

// The routing a tester hears: OFF direct sound only, ON direct sound and the
// reverb return, DRY only the pre-reverb send (through the plain submix), WET
// only the reverb return.
enum class AudioComparisonMode : uint32_t { Off = 0, On = 1, Dry = 2, Wet = 3 };

// "OFF", "ON", "DRY", "WET"; "OFF" for anything else.
const char* audio_comparison_name(uint32_t mode);

// The live software EAX engines: one more when an engine finishes its
// initialisation, one less when that engine is destroyed. The hotkeys act
// only while it is above zero.
extern std::atomic<uint32_t> audio_engine_count;

// 1 once an engine has created its diagnostic capture taps.
extern std::atomic<uint8_t> audio_capture_available;

// Grows by one per capture request; the streaming thread saves the recent
// audio whenever it differs from the value it handled last.
extern std::atomic<uint32_t> audio_capture_requests;

// An AudioComparisonMode value; starts at ON so that the game's reverb and
// EAX effects are heard unless a tester cycles them away.
extern std::atomic<uint32_t> audio_comparison_mode;

// The game's own EAX toggle (1 until the game turns it off).
uint8_t game_eax_enabled();

// Stores the toggle the game passed to its listener settings; returns the
// previous one.
bool set_game_eax_enabled(bool enabled);

}  // namespace vorla::audio
