#pragma once
// Small builders for IR records used across the IR tests.

#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string_view>

#include "runtime/ir/command_verdict.h"
#include "runtime/ir/operation.h"

namespace vorla::ir::fixtures {

inline constexpr std::uint64_t kSession = 7;
inline constexpr std::uint64_t kEpoch = 3;

inline constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
inline constexpr float kInfinity = std::numeric_limits<float>::infinity();

inline CommandHeader header(std::uint64_t sequence = 1) {
  CommandHeader built;
  built.abi_version = kIrAbiVersion;
  built.session = kSession;
  built.device_epoch = kEpoch;
  built.command_sequence = sequence;
  return built;
}

inline ResourceRef ref(ResourceKind kind, std::uint64_t identity = 11, std::uint64_t version = 1,
                       std::uint64_t generation = 1, std::uint64_t session = kSession) {
  ResourceRef built;
  built.session = session;
  built.identity = identity;
  built.generation = generation;
  built.version = version;
  built.kind = kind;
  return built;
}

inline CommandValidationContext context(std::uint8_t asynchronous = 0,
                                        std::uint64_t budget = kDefaultCaptureByteBudget) {
  CommandValidationContext built;
  built.session = kSession;
  built.device_epoch = kEpoch;
  built.capture_byte_budget = budget;
  built.asynchronous = asynchronous;
  return built;
}

inline ImageDescription image_description(std::uint32_t width, std::uint32_t height, std::uint32_t levels = 1,
                                          ImageFormat format = ImageFormat::A8R8G8B8, std::uint8_t usage = 1,
                                          std::uint32_t samples = 1, std::uint8_t type = kImageTypePlain) {
  ImageDescription description;
  description.width = width;
  description.height = height;
  description.mip_levels = levels;
  description.format = format;
  description.usage = usage;
  description.sample_count = samples;
  description.image_type = type;
  return description;
}

// Throws from inside the construction of a CreateProgram, after the variant
// has given up its previous alternative, which leaves it valueless.
struct FailingDescription {
  operator ProgramDescription() const { throw std::runtime_error("description unavailable"); }
};

inline Operation valueless_operation() {
  Operation operation{Close{}};
  try {
    operation.emplace<CreateProgram>(CommandHeader{}, ResourceRef{}, FailingDescription{});
  } catch (const std::runtime_error&) {
  }
  return operation;
}

// The smallest draw every rule accepts: one point of canonical fixed-function
// geometry read from a resident buffer that holds exactly one vertex.
inline Draw valid_draw() {
  Draw draw;
  Geometry& geometry = draw.geometry;
  geometry.geometry_kind = 0;
  geometry.topology = 0;
  geometry.element_count = 1;
  geometry.stream_mask = 1;
  geometry.streams[0].buffer = ref(ResourceKind::Buffer, 21);
  geometry.streams[0].storage_bytes = 164;
  geometry.streams[0].stride = 164;
  return draw;
}

// Modern geometry read through a linked program.
inline Draw modern_draw() {
  Draw draw = valid_draw();
  VertexStream& stream = draw.geometry.streams[0];
  draw.geometry.geometry_kind = 4;
  stream.stride = 32;
  stream.attribute_extent = 32;
  stream.storage_bytes = 32;
  draw.linked_program.program_kind = 3;
  draw.linked_program.program = ref(ResourceKind::Program, 50);
  return draw;
}

template <typename Record>
Operation operation_of(Record record, std::uint64_t sequence = 1) {
  record.header = header(sequence);
  return Operation{std::move(record)};
}

}  // namespace vorla::ir::fixtures

// Lets EXPECT_EQ print the verdict that was refused.
namespace vorla::ir {
inline std::ostream& operator<<(std::ostream& out, const CommandVerdict& verdict) {
  return out << "{code=" << int(verdict.code) << " message=\"" << verdict.message
             << "\" index=" << verdict.index << "}";
}
}  // namespace vorla::ir

#define EXPECT_VERDICT(verdict, expected_code, expected_message, expected_index)   \
  do {                                                                             \
    const ::vorla::ir::CommandVerdict verdict_under_test_ = (verdict);             \
    EXPECT_EQ(int(verdict_under_test_.code), (expected_code)) << verdict_under_test_;  \
    EXPECT_EQ(verdict_under_test_.message, std::string_view(expected_message))     \
        << verdict_under_test_;                                                    \
    EXPECT_EQ(verdict_under_test_.index, (expected_index)) << verdict_under_test_; \
  } while (0)
