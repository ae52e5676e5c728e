#include "runtime/fixes/step_cast.h"

#include <cstddef>
#include <cstring>

#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

// The record's fields that are read; the game's record is longer than they
// are and its size is not known here, so the buffer leaves it ample room.
constexpr size_t kResultBytes = 0x100;
constexpr size_t kResultNormal = 0x10;
constexpr size_t kResultDistance = 0x20;
static_assert(kResultDistance + sizeof(float) <= kResultBytes);

}  // namespace

StepCastResult cast_step_probe(StepShapeCast cast, void* phantom, const CastProbe& probe) {
  alignas(16) const float origin[4] = {probe.origin.x, probe.origin.y, probe.origin.z, 0.0f};
  alignas(16) uint8_t record[kResultBytes] = {};
  cast(record, origin, probe.length, probe.mask, phantom);
  StepCastResult result{};
  result.body = read_game_word(record);
  std::memcpy(&result.normal, record + kResultNormal, sizeof result.normal);
  std::memcpy(&result.distance, record + kResultDistance, sizeof result.distance);
  return result;
}

}  // namespace vorla::fixes
