#pragma once
// The input of the module image fuzz target, shared with the writer of its
// seeds: a selector byte, a data word, then the image. The image is placed
// at kFuzzImageBase, below 4 GiB as the game's modules lie, so that its code
// can be named by the 4-byte words of the game's tables and its absolute
// fields can point into it.

#include <array>
#include <cstddef>
#include <cstdint>

#include "runtime/fixes/code_contract.h"

namespace vorla::fixes::fuzz {

inline constexpr uintptr_t kFuzzImageBase = 0x30000000;
inline constexpr size_t kFuzzImageRoom = 1 << 20;  // the largest image tried
inline constexpr size_t kSelectorByte = 0;
inline constexpr size_t kDataWord = 1;
inline constexpr size_t kImageStart = 5;

// Bits 0-1 of the selector pick the signature, bits 2-3 the contract row the
// found function is proved by.
inline constexpr std::array<const char*, 4> kSignatures = {"55 8B EC", "?? C3", "E8 ?? ?? ?? ?? 90", "CC"};

// A function of 16 bytes with a call (its displacement at 4) into a child
// proved by row 1, and an absolute field at 9 into the read-only data; row 1
// calls on without a child; row 2 calls a child proved by itself, down to
// the depth limit.
inline constexpr ContractRelocation kRootFields[] = {
    {4, ContractRelocation::kRelative, kCodeSection, 1},
    {9, ContractRelocation::kAbsolute, kReadOnlyDataSection, -1},
};
inline constexpr ContractRelocation kLeafFields[] = {{1, ContractRelocation::kRelative, kCodeSection, -1}};
inline constexpr ContractRelocation kChainFields[] = {{1, ContractRelocation::kRelative, kCodeSection, 2}};
inline constexpr CodeContract kContracts[] = {
    {16, kCodeSection, "", kRootFields},
    {8, kCodeSection, "", kLeafFields},
    {8, kCodeSection, "", kChainFields},
};
inline constexpr int32_t kContractRows = 3;

}  // namespace vorla::fixes::fuzz
