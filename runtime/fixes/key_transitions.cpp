/*
 * Maps a keyboard message to a queue position, testing the two special virtual keys before the
 * scan code.
 */
#include "runtime/fixes/key_transitions.h"

namespace vorla::fixes {
namespace {

constexpr uint32_t kPauseKey = 19;
constexpr uint32_t kPrintScreenKey = 44;
constexpr uint32_t kPausePosition = 197;
constexpr uint32_t kPrintScreenPosition = 183;
constexpr uint32_t kExtendedKey = 1u << 24;
constexpr uint32_t kExtendedOffset = 128;

}  // namespace

std::optional<uint32_t> key_position(uint32_t virtual_key, uint32_t key_data) {
  if (virtual_key == kPauseKey) return kPausePosition;
  if (virtual_key == kPrintScreenKey) return kPrintScreenPosition;
  const uint32_t scan_code = (key_data >> 16) & 0xFF;
  if (scan_code == 0 || scan_code >= 0x80) return std::nullopt;
  // Key data 0x011D0000 has scan code 29 and the extended bit, giving 157; the highest result, 127
  // + 128 = 255, still fits kKeyPositions.
  return scan_code + ((key_data & kExtendedKey) != 0 ? kExtendedOffset : 0);
}

}  // namespace vorla::fixes
