#pragma once
// What the back end's tests share: the text a call throws, an operation of
// one alternative, and an execution policy the IR validation accepts.

#include <utility>
#include <variant>

#include "runtime/ir/operation.h"
#include "tests/support/thrown_text.h"

namespace vorla::execution::testing {

using vorla::testing::thrown_text;

template <typename Record>
ir::Operation operation(const Record& record) {
  return ir::Operation{std::in_place_index<ir::kAlternativeIndex<Record>>, record};
}

inline ir::ExecutionPolicy valid_policy() {
  ir::ExecutionPolicy policy;
  policy.ao_resolution_divisor = 1;
  policy.ao_denoise_passes = 1;
  policy.ao_neighborhood_radius = 1;
  policy.ao_radius = 1.0f;
  policy.attachment_budget_bytes = 0x10000000u;
  policy.attachment_budget_count = 128;
  return policy;
}

}  // namespace vorla::execution::testing
