#pragma once
// The draw operation: one draw call of the Direct3D 8 device with everything
// the back end needs to record it without asking the device again.
//
// Enumerations are zero-based: the device subtracts one from the Direct3D
// value when it fills the record and adds it back at the Vulkan boundary.

#include <cstdint>

#include "runtime/ir/command_header.h"
#include "runtime/ir/sub_records.h"

namespace vorla::ir {

struct RasterState {
  std::uint8_t blend_enable = 0;
  std::uint8_t separate_alpha_blend = 0;
  std::uint8_t blend_flag = 0;
  std::uint8_t cull_mode = 0;         // 0 to 2
  std::uint8_t color_write_mask = 15; // 0 to 15
  std::uint8_t src_blend = 1;         // 0 to 16
  std::uint8_t dest_blend = 0;
  std::uint8_t blend_op = 0;          // 0 to 4
  std::uint8_t src_blend_alpha = 1;
  std::uint8_t dest_blend_alpha = 0;
  std::uint8_t blend_op_alpha = 0;
  std::uint32_t blend_factor = 0xFFFFFFFFu;
  std::uint8_t depth_mode = 0;  // off, depth, w-depth
  std::uint8_t depth_write = 1;
  std::uint8_t depth_func = 3;  // 0 to 7
  std::uint8_t stencil_enable = 0;
  std::uint8_t two_sided_stencil = 0;
  std::uint8_t stencil_fail = 0;  // 0 to 7 each
  std::uint8_t stencil_depth_fail = 0;
  std::uint8_t stencil_pass = 0;
  std::uint8_t stencil_func = 7;
  std::uint8_t back_stencil_fail = 0;
  std::uint8_t back_stencil_depth_fail = 0;
  std::uint8_t back_stencil_pass = 0;
  std::uint8_t back_stencil_func = 7;
  std::uint8_t scissor_enable = 0;
  float viewport_min_depth = 0.0f;
  float viewport_max_depth = 1.0f;
  std::int32_t scissor[4] = {};  // left, top, right, bottom
  std::uint8_t alpha_func = 7;   // 0 to 7
  std::uint8_t fog_active = 0;
  std::uint8_t fog_mode = 0;  // 0 to 3
  float fog_start = 0.0f;
  float fog_end = 1.0f;
  float fog_density = 1.0f;
  // Render states the device hands through to the back end unchanged.
  std::uint32_t stencil_reference = 0;
  std::uint32_t stencil_read_mask = 0xFFFFFFFFu;
  std::uint32_t stencil_write_mask = 0xFFFFFFFFu;
  std::uint32_t alpha_reference = 0;
  std::uint32_t alpha_test_enable = 0;
  std::uint32_t texture_factor = 0xFFFFFFFFu;
  std::uint32_t fog_color = 0;
  // Further words the device sets for the back end; the IR does not read them.
  std::uint32_t device_words[55] = {};
};

// The fixed-function vertex of a flexible vertex format.
struct FixedVertexLayout {
  std::uint8_t position_kind = 0;  // 0 position, 1 transformed with reciprocal w
  std::uint8_t has_normal = 0;
  std::uint8_t has_diffuse = 0;
  std::uint8_t has_specular = 0;
  std::uint8_t texcoord_count = 0;          // at most 8
  std::uint8_t texcoord_dimensions[8] = {}; // 1 to 4 for each used set
};
static_assert(sizeof(FixedVertexLayout) == 13);

struct VertexStream {
  ResourceRef buffer;
  const std::uint8_t* captured_data = nullptr;
  std::uint32_t captured_bytes = 0;  // 0 when the stream reads resident storage
  std::uint64_t storage_bytes = 0;
  std::uint64_t base_offset = 0;
  std::uint32_t stride = 0;
  std::uint32_t attribute_extent = 0;
};

inline constexpr std::uint32_t kVertexStreamCount = 16;

// Geometry::geometry_kind.
inline constexpr std::uint8_t kGeometryCanonicalFixed = 0;
inline constexpr std::uint8_t kGeometryFixedLayout = 1;
inline constexpr std::uint8_t kGeometryLegacyCanonical = 2;
inline constexpr std::uint8_t kGeometryLegacy = 3;
inline constexpr std::uint8_t kGeometryModern = 4;
inline constexpr std::uint8_t kLargestGeometryKind = kGeometryModern;

struct Geometry {
  std::uint8_t geometry_kind = 0;  // kGeometryCanonicalFixed to kLargestGeometryKind
  std::uint8_t topology = 0;       // 0 to 5
  FixedVertexLayout fixed_layout;
  VertexStream streams[kVertexStreamCount];
  std::uint16_t stream_mask = 0;
  ResourceRef index_buffer;
  const std::uint8_t* captured_index_data = nullptr;
  std::uint32_t captured_index_bytes = 0;
  std::uint64_t index_storage_bytes = 0;
  std::uint64_t index_offset = 0;
  std::uint8_t index_format = 0;  // 0 none, 1 16-bit, 2 32-bit
  std::uint32_t first_index = 0;
  std::uint32_t element_count = 0;
  std::int64_t base_vertex = 0;
  std::uint32_t min_index = 0;
  std::uint32_t max_index = 0;
  std::uint8_t has_index_bounds = 0;
  ResourceRef input_layout;
};

struct ProgramBinding {
  std::uint8_t program_kind = 0;  // below 5
  ResourceRef program;
};
static_assert(sizeof(ProgramBinding) == 48);

enum class ParameterSchema : std::uint8_t {
  None = 0,
};
inline constexpr std::uint8_t kLargestParameterSchema = 7;

struct ParameterBlock {
  std::uint8_t schema = 0;  // ParameterSchema, 0 to 7
  std::uint32_t schema_version = 1;
  const std::uint8_t* payload = nullptr;
  std::uint32_t payload_bytes = 0;  // nonzero exactly when schema is nonzero
};

struct ResourceAccess {
  ResourceRef resource;
  std::uint8_t access_type = 0;  // 0 to 7
  ByteRange range;
};
static_assert(sizeof(ResourceAccess) == 64);

inline constexpr std::uint32_t kParameterBlockCount = 5;

struct Draw {
  CommandHeader header;
  RasterState raster;
  Geometry geometry;
  ProgramBinding vertex_program;
  ProgramBinding pixel_program;
  ProgramBinding linked_program;
  float viewport[4] = {};  // x, y, width, height
  SampleBinding samples[kSamplerSlotCount];
  std::uint32_t sample_mask = 0;
  AttachmentTargets targets;
  ParameterBlock parameters[kParameterBlockCount];
  const ResourceAccess* accesses = nullptr;
  std::uint32_t access_count = 0;
  ProgramBinding fallback_program;
  ResourceRef fallback_layout;
  std::uint8_t fallback_family = 0;
  std::uint8_t fallback_policy = 0;  // 0 no fallback
  ParameterBlock pixel_parameters;
};

}  // namespace vorla::ir
