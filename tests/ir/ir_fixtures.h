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
struct FailingProgram {
  operator CreateProgram() const { throw std::runtime_error("program unavailable"); }
};

inline Operation valueless_operation() {
  Operation operation{Close{}};
  try {
    operation.emplace<CreateProgram>(FailingProgram{});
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

// A modern draw with an original-program fallback that every rule accepts.
inline Draw fallback_draw() {
  Draw draw = modern_draw();
  draw.fallback_policy = 1;
  draw.fallback_program.program_kind = 4;
  draw.fallback_program.program = ref(ResourceKind::Program, 51);
  draw.fallback_layout = ref(ResourceKind::InputLayout, 52);
  return draw;
}

// The smallest draw, sampling the slots of `mask` with default samplers.
inline Draw sampling(std::uint32_t mask) {
  Draw draw = valid_draw();
  draw.sample_mask = mask;
  return draw;
}

inline ResourceAccess access(std::uint8_t type, ResourceRef resource, ByteRange range = {}) {
  ResourceAccess built;
  built.resource = resource;
  built.access_type = type;
  built.range = range;
  return built;
}

inline constexpr std::uint64_t kVertex = 164;  // canonical fixed-function stride

// A point list read from a resident buffer of exactly `vertices` vertices.
inline Geometry points(std::uint32_t count = 1, std::uint64_t vertices = 1) {
  Geometry geometry = valid_draw().geometry;
  geometry.element_count = count;
  geometry.streams[0].storage_bytes = vertices * kVertex;
  return geometry;
}

// A 16-bit indexed triangle over vertices 0 to 2, with exactly enough index
// and vertex storage.
inline Geometry indexed_triangle() {
  Geometry geometry = points(3, 3);
  geometry.topology = 3;
  geometry.index_format = 1;
  geometry.index_buffer = ref(ResourceKind::Buffer, 31);
  geometry.index_storage_bytes = 6;
  geometry.has_index_bounds = 1;
  geometry.min_index = 0;
  geometry.max_index = 2;
  return geometry;
}

// The indexed triangle moved by `base_vertex`, with its indices bounded by
// `min_index` and `max_index`.
inline Geometry indexed_triangle_at(std::int64_t base_vertex, std::uint32_t min_index, std::uint32_t max_index) {
  Geometry geometry = indexed_triangle();
  geometry.base_vertex = base_vertex;
  geometry.min_index = min_index;
  geometry.max_index = max_index;
  return geometry;
}

// Legacy programmable geometry that reads attribute_extent bytes of each
// vertex from streams 0 and 5.
inline Geometry legacy_two_streams() {
  Geometry geometry = points(2, 2);
  geometry.geometry_kind = 3;
  geometry.stream_mask = 0x21;
  for (const std::uint32_t i : {0u, 5u}) {
    geometry.streams[i].buffer = ref(ResourceKind::Buffer, 40 + i);
    geometry.streams[i].stride = 32;
    geometry.streams[i].attribute_extent = 12;
    geometry.streams[i].storage_bytes = 32 + 12;
  }
  return geometry;
}

// Position, normal, diffuse and two texture sets of 2 and 3 components:
// 12 + 12 + 4 + 8 + 12 = 48 bytes.
inline Geometry fixed_layout(std::uint32_t stride, std::uint64_t storage) {
  Geometry geometry = points();
  geometry.geometry_kind = 1;
  FixedVertexLayout& layout = geometry.fixed_layout;
  layout.has_normal = 1;
  layout.has_diffuse = 1;
  layout.texcoord_count = 2;
  layout.texcoord_dimensions[0] = 2;
  layout.texcoord_dimensions[1] = 3;
  layout.texcoord_dimensions[2] = 9;  // not a used set: never read
  geometry.streams[0].stride = stride;
  geometry.streams[0].storage_bytes = storage;
  return geometry;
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
