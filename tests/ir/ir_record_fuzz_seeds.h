#pragma once
// The seeds of the IR record fuzz target: records built by the IR tests' own
// builders, each accepted by every check, laid out as the target reads them
// (ir_record_fuzz_input.h).

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/ir/operation.h"

namespace vorla::ir::fuzz {

// The operation as the target's input with `flags`. Throws
// std::length_error for a record the input cannot carry (a span, an array or
// a vector past the input's limits) and std::invalid_argument for a part it
// has no form for.
std::vector<std::uint8_t> encode_input(const Operation& operation, std::uint8_t flags);

struct RecordSeed {
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// Draws that pass every draw rule, a transfer of each kind, and an effect
// command of each payload.
std::vector<RecordSeed> ir_record_fuzz_seeds();

}  // namespace vorla::ir::fuzz
