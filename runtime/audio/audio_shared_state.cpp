/*
 * Holds the start values of the shared words and keeps the game's EAX toggle private, so that it
 * changes through set_game_eax_enabled alone.
 */
#include "runtime/audio/audio_shared_state.h"

#include "runtime/audio/audio_shared_state_testing.h"

namespace vorla::audio {
namespace {

// The game starts with EAX on; only the game's listener settings turn it off.
std::atomic<uint8_t> g_game_eax_enabled{1};

}  // namespace

std::atomic<uint32_t> audio_engine_count{0};
std::atomic<uint8_t> audio_capture_available{0};
std::atomic<uint32_t> audio_capture_requests{0};
std::atomic<uint32_t> audio_comparison_mode{static_cast<uint32_t>(AudioComparisonMode::On)};

const char* audio_comparison_name(uint32_t mode) {
  switch (static_cast<AudioComparisonMode>(mode)) {
    case AudioComparisonMode::On:
      return "ON";
    case AudioComparisonMode::Dry:
      return "DRY";
    case AudioComparisonMode::Wet:
      return "WET";
    default:
      return "OFF";
  }
}

uint8_t game_eax_enabled() { return g_game_eax_enabled.load(std::memory_order_relaxed); }

// The exchange reads the old toggle and stores the new one in a single atomic step, so no other
// store can slip in between and be lost from the answer.
bool set_game_eax_enabled(bool enabled) { return g_game_eax_enabled.exchange(enabled ? 1 : 0) != 0; }

#if defined(VORLA_TEST_SEAMS)
void set_game_eax_enabled_for_testing(uint8_t enabled) { set_game_eax_enabled(enabled != 0); }
#endif

}  // namespace vorla::audio
