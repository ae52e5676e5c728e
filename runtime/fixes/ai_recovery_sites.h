#pragma once
// Where the AI movement recovery binds in the game's executable: the
// movement call it replaces, the collision query and the route steering
// function it calls, each found by a byte pattern that must occur once,
// tested at its target, and proved whole by a code contract; and the import
// slot of the frame time function the movement code calls.

#include <cstdint>
#include <span>

#include "runtime/fixes/code_contract.h"
#include "runtime/fixes/module_image.h"

namespace vorla::fixes {

inline constexpr char kMovementSitePattern[] =
    "8B 54 24 18 8B 4C 24 14 52 8D 44 24 14 50 51 8B 4E 11 FF 15 ?? ?? ?? ?? 8B 4E 11 50 83 C1 30 FF D5 8B 4E "
    "11 50 83 C1 30 FF 15 ?? ?? ?? ?? 8B 4E 0D 50 53 E8 ?? ?? ?? ?? 8B CB FF 15 ?? ?? ?? ?? 51 8B 4E 0D D9 1C "
    "24 E8 ?? ?? ?? ??";
inline constexpr char kCollisionSitePattern[] =
    "53 8B 5C 24 08 55 8B 6C 24 14 85 ED 56 57 8B 7C 24 18 8B F1 75 23 6A 00 6A 00 6A 00 6A 00 6A 09 6A 00 57 "
    "53 E8 ?? ?? ?? ?? 85 C0 74 0C 5F 5E 5D";
inline constexpr char kSteeringSitePattern[] =
    "8B 4E 15 E8 ?? ?? ?? ?? 8B 08 89 4C 24 14 8B 50 04 8D 4C 24 14 89 54 24 18 8B 40 08 51 8B CE 89 44 24 20 "
    "E8 ?? ?? ?? ?? 8B 54 24 1C";
inline constexpr char kMovementPrologue[] =
    "83 EC 1C 8B 54 24 28 53 55 8B 6C 24 3C 8B 45 00 56 8B F1 8B 4C 24 30 89 4E 35 8B 0A";
inline constexpr char kQueryPrologue[] =
    "6A FF 68 ?? ?? ?? ?? 64 A1 00 00 00 00 50 64 89 25 00 00 00 00 83 EC 78 53 55 8B 2D ?? ?? ?? ?? 56 8B B4 "
    "24 A4 00 00 00 33 DB 3B F3 57";
inline constexpr char kSteeringPrologue[] =
    "83 EC 5C 56 8B F1 8B 46 25 85 C0 74 16 8B 4E 29 2B C8 B8 AB AA AA 2A F7 E9 C1 FA 03 8B C2 C1 E8 1F 03 C2 "
    "39 46 31";
inline constexpr char kRouteResetPattern[] = "C7 46 61 FF FF FF FF C6 86 9F 00 00 00 01 5E C2 04 00";

// Near calls inside the sites: the call's offset; its displacement follows.
inline constexpr uint32_t kMovementCall = 51;
inline constexpr uint32_t kTimeCall = 58;  // an indirect call; its slot's address at + 2
inline constexpr uint32_t kFirstQueryCall = 36;
inline constexpr uint32_t kSecondQueryCall = 72;
inline constexpr uint32_t kSteeringCall = 35;
inline constexpr uint32_t kCallLength = 5;
// The steering site lies this close behind the movement function's start.
inline constexpr uint32_t kSteeringSiteReach = 1536;

// The contract rows that prove the three functions.
inline constexpr int32_t kMovementContract = 0;
inline constexpr int32_t kQueryContract = 21;
inline constexpr int32_t kSteeringContract = 27;
inline constexpr size_t kAiRecoveryContractRows = 33;

// The game's contract table.
std::span<const CodeContract> ai_recovery_contracts();

struct AiRecoverySites {
  const uint8_t* movement_site;
  const uint8_t* collision_site;
  const uint8_t* steering_site;
  const uint8_t* movement;  // the movement function (the hooked call's target)
  const uint8_t* query;     // the collision query
  const uint8_t* steering;  // the route steering function
  const uint8_t* time_slot;  // the frame time function's import slot, as the code names it
};

enum class AiBindingVerdict {
  Bound,
  SitesNotUnique,  // a site pattern is missing or found twice
  Refused,         // a target, prologue or reach check failed, or the route reset is not unique
  ContractDiffers,
};

struct AiBinding {
  AiBindingVerdict verdict;
  AiRecoverySites sites;  // as far as they were found (null otherwise)
};

// Finds and proves the sites in the view's code section with `contracts`
// (a table of the game's shape: rows kMovementContract, kQueryContract and
// kSteeringContract are the roots). Reads only the image.
AiBinding bind_ai_recovery_sites(const ModuleImageView& view, std::span<const CodeContract> contracts,
                                 ContractDigestCheck digest_equals);

}  // namespace vorla::fixes
