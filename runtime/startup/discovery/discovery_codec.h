#pragma once
// The discovery result as the block a probe process hands back to the game
// process: magic "VZDC", format version 3, little-endian, at most 32 MiB.
// Neither direction throws, and neither touches its output on failure.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "runtime/startup/discovery/discovery_result.h"

namespace vorla::startup::discovery {

// Encodes a valid record. Returns 0 and replaces `out`'s contents; otherwise
// the validation code, 3 when the block would pass 32 MiB, or 10 when memory
// ran out, with `out` unchanged.
uint32_t write_discovery_result(const Catalog& record, std::vector<uint8_t>& out) noexcept;

// Decodes a block that another process wrote, so every byte is untrusted.
// `expected` carries the request part the caller sent; the block must answer
// exactly that request. Returns 0 and move-assigns the record into `out`, or a
// code 1 to 10 with `out` unchanged.
uint32_t read_discovery_result(const uint8_t* data, size_t size, const Catalog& expected,
                               Catalog& out) noexcept;

}  // namespace vorla::startup::discovery
