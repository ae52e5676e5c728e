#pragma once
// Small helpers the record rules share. Internal to the IR checks.

#include <cmath>
#include <cstdint>
#include <string_view>

#include "runtime/ir/checked_math.h"
#include "runtime/ir/command_verdict.h"

namespace vorla::ir::rules {

// A count with no address would send the consumer, or the copy into an owned
// command, through a null pointer: refuse it before anything reads the span.
inline constexpr std::string_view kMissingSpan = "Out-of-line data has a count but no address";

constexpr bool span_missing(const void* data, std::uint64_t count) {
  return count != 0 && data == nullptr;
}

// The verdict of a check about one element of a list, naming that element.
constexpr CommandVerdict at_index(CommandVerdict verdict, std::uint32_t index) {
  if (!verdict.accepted()) verdict.index = static_cast<std::int32_t>(index);
  return verdict;
}

inline bool all_finite(const float* values, std::uint32_t count) {
  for (std::uint32_t i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

// Finite and within 0 to 1; NaN fails every comparison.
inline bool unit_interval(float value) {
  return std::isfinite(value) && value >= 0.0f && value <= 1.0f;
}

// Both zero or both nonzero.
constexpr bool complete_or_absent_extent(std::uint32_t width, std::uint32_t height) {
  return (width == 0) == (height == 0);
}

// Bytes that rows of row_bytes, row_pitch apart, span: (rows - 1) x pitch +
// row bytes. False on 64-bit overflow. rows must be nonzero.
constexpr bool row_window_bytes(std::uint64_t rows, std::uint64_t row_pitch, std::uint64_t row_bytes,
                                std::uint64_t& bytes) {
  std::uint64_t pitched = 0;
  return checked_mul(rows - 1, row_pitch, pitched) && checked_add(pitched, row_bytes, bytes);
}

}  // namespace vorla::ir::rules
