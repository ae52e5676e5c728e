#pragma once
// A stand-in for the game executable's code around the AI movement sites:
// the movement call site, the collision site with its two query calls, the
// route steering site inside the movement function, the three functions'
// entries, one child function behind a call and one behind an absolute
// address, the route reset, and the frame time import slot, at fixed
// offsets of a small image with a code and a read-only data section.
// Absolute fields hold offsets until the image is placed (see place()).

#include <cstdint>
#include <vector>

#include "runtime/fixes/ai_recovery_sites.h"
#include "tests/fixes/code_bytes.h"

namespace vorla::fixes::movement_fixture {

inline constexpr uint32_t kSize = 0x5000;
inline constexpr uint32_t kCode = 0x1000;
inline constexpr uint32_t kCodeSize = 0x3000;
inline constexpr uint32_t kReadOnly = 0x4000;
inline constexpr uint32_t kReadOnlySize = 0x800;

inline constexpr uint32_t kMovement = 0x1100;
inline constexpr uint32_t kSteeringSite = 0x1300;
inline constexpr uint32_t kMovementSite = 0x1800;
inline constexpr uint32_t kSteering = 0x1A00;
inline constexpr uint32_t kCollisionSite = 0x1C00;
inline constexpr uint32_t kQuery = 0x1D00;
inline constexpr uint32_t kCallChild = 0x1F00;     // called from the movement function
inline constexpr uint32_t kAddressChild = 0x1F80;  // pushed by the query's entry
inline constexpr uint32_t kRouteReset = 0x2000;
inline constexpr uint32_t kTimeSlot = 0x4100;
inline constexpr uint32_t kDataWord = 0x4200;

// Fields inside the functions.
inline constexpr uint32_t kMovementChildCall = 40;  // E8 to kCallChild
inline constexpr uint32_t kQueryPushField = 3;      // absolute: kAddressChild
inline constexpr uint32_t kQueryDataField = 28;     // absolute: kDataWord
inline constexpr uint32_t kContractLength = 64;
inline constexpr uint32_t kChildLength = 6;

// The code and data at their offsets (the headers are the caller's).
inline std::vector<uint8_t> movement_code() {
  CodeBytes code(kSize);
  code.put_pattern(kMovement, kMovementPrologue);
  code.call(kMovement + kMovementChildCall, kCallChild);
  code.put_pattern(kSteeringSite, kSteeringSitePattern);
  code.call(kSteeringSite + kSteeringCall, kSteering);
  code.put_pattern(kMovementSite, kMovementSitePattern);
  code.call(kMovementSite + kMovementCall, kMovement);
  code.put_u32(kMovementSite + kTimeCall + 2, kTimeSlot);
  code.put_pattern(kSteering, kSteeringPrologue);
  code.put_pattern(kCollisionSite, kCollisionSitePattern);
  code.call(kCollisionSite + kFirstQueryCall, kQuery);
  code.call(kCollisionSite + kSecondQueryCall, kQuery);
  code.put_pattern(kQuery, kQueryPrologue);
  code.put_u32(kQuery + kQueryPushField, kAddressChild);
  code.put_u32(kQuery + kQueryDataField, kDataWord);
  code.put(kCallChild, {0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3});
  code.put(kAddressChild, {0x33, 0xC0, 0xC3, 0x90, 0x90, 0x90});
  code.put_pattern(kRouteReset, kRouteResetPattern);
  return code.bytes();
}

// The absolute fields (the time slot's address in the movement site, the
// query's two addresses), as offsets into the image.
inline constexpr uint32_t kAbsoluteFields[] = {kMovementSite + kTimeCall + 2, kQuery + kQueryPushField,
                                               kQuery + kQueryDataField};

}  // namespace vorla::fixes::movement_fixture
