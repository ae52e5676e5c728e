/*
 * Finds the places to patch and the routines to call in the physics module's code. Two byte
 * patterns give the starting points, and from the first the search follows near calls: stub to
 * move routine, move routine to step routine, step routine to grounded test. Each routine reached
 * must match its own pattern before a call inside it is followed, and any mismatch drops the whole
 * result.
 */
#include "runtime/fixes/character_step_sites.h"

#include <algorithm>
#include <cstring>

#include "runtime/core/hooks/x86_encoding.h"
#include "runtime/fixes/code_pattern.h"
#include "runtime/fixes/game_word.h"

namespace vorla::fixes {
namespace {

// The target of the near call at `call`, or null when it leaves the image
// or does not leave `length` bytes before the image's end.
const uint8_t* call_target(const uint8_t* base, uint32_t size, const uint8_t* call, uint32_t length) {
  const int64_t displacement = static_cast<int32_t>(read_game_word(call + 1));
  // The displacement is signed and counts from the end of the 5-byte call. A call at 0x1000 with
  // displacement -16 leads to 0xFF5.
  const int64_t target = (call - base) + 5 + displacement;
  // The target is compared with the size first, so the subtraction cannot go negative.
  if (target < 0 || target > size || length > size - target) return nullptr;
  return base + target;
}

bool begins_with(const uint8_t* routine, uint32_t length, const char* pattern) {
  return code_pattern_matches_at(routine, length, pattern);
}

}  // namespace

std::optional<StepSites> find_step_sites(const uint8_t* base, uint32_t size) {
  const uint8_t* stub = find_unique_code_pattern(base, size, kMoverCallStubPattern);
  const uint8_t* shape_cast = find_unique_code_pattern(base, size, kShapeCastPattern);
  if (!stub || !shape_cast) return std::nullopt;
  StepSites sites{};
  sites.shape_cast = shape_cast;
  sites.call_site_a = stub + kMoverCallOffset;
  sites.move_routine = call_target(base, size, sites.call_site_a, kMoveRoutineLength);
  if (!sites.move_routine || !begins_with(sites.move_routine, kMoveRoutineLength, kMoveProloguePattern) ||
      !code_pattern_matches_at(sites.move_routine + kMoveStepCallPatternOffset,
                               kMoveRoutineLength - kMoveStepCallPatternOffset, kMoveStepCallPattern))
    return std::nullopt;
  sites.call_site_b = sites.move_routine + kStepCallOffset;
  sites.step_routine = call_target(base, size, sites.call_site_b, kStepRoutineLength);
  if (!sites.step_routine || !begins_with(sites.step_routine, kStepRoutineLength, kStepProloguePattern))
    return std::nullopt;
  sites.grounded_test =
      call_target(base, size, sites.step_routine + kGroundedCallOffset, kGroundedRoutineLength);
  // The entry is also compared byte for byte, because the trampoline is built from kGroundedEntry
  // and not from the module's own bytes.
  if (!sites.grounded_test ||
      !begins_with(sites.grounded_test, kGroundedRoutineLength, kGroundedProloguePattern) ||
      !std::equal(kGroundedEntry.begin(), kGroundedEntry.end(), sites.grounded_test))
    return std::nullopt;
  return sites;
}

std::optional<std::array<uint8_t, 11>> encode_step_trampoline(uintptr_t trampoline, uintptr_t resume) {
  // Encoded for the address where the jump will run, just behind the entry bytes. It takes five of
  // the 11 bytes, which leaves six for the entry.
  const std::optional<NearBranch> jump = encode_jump_rel32(trampoline + kGroundedEntry.size(), resume);
  if (!jump) return std::nullopt;
  std::array<uint8_t, 11> bytes{};
  std::copy(kGroundedEntry.begin(), kGroundedEntry.end(), bytes.begin());
  std::copy(jump->begin(), jump->end(), bytes.begin() + kGroundedEntry.size());
  return bytes;
}

}  // namespace vorla::fixes
