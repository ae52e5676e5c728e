#pragma once
// Records shared by several IR operations: image shapes and regions, byte
// ranges, attachment and sampler bindings, input elements, presentation and
// execution policies, shader sources and program descriptions.
//
// Every record here is plain data copied bit for bit, except the program
// description, whose two module references are shared. Enumerated fields are
// stored as bytes of a fixed-width type so that any value a producer writes
// can be held and then refused by the validation.

#include <cstdint>
#include <memory>

#include "runtime/ir/command_header.h"

namespace vorla::ir {

namespace shader {
class Module;
}

enum class ImageFormat : std::uint8_t {
  A8R8G8B8 = 0,
  X8R8G8B8 = 1,  // alpha ignored
  V8U8 = 2,
  Dxt1 = 3,
  Dxt3 = 4,
  Dxt5 = 5,
  D16 = 6,
  D24S8 = 7,
  D32 = 8,
};
inline constexpr std::uint8_t kImageFormatCount = 9;

inline constexpr std::uint8_t kImageTypePlain = 0;
inline constexpr std::uint8_t kImageTypeCube = 1;
inline constexpr std::uint8_t kImageUsageColorAttachment = 2;
inline constexpr std::uint8_t kImageUsageDepthAttachment = 4;
inline constexpr std::uint8_t kImageUsageAll = 31;

struct ImageDescription {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t mip_levels = 1;
  std::uint8_t image_type = kImageTypePlain;
  ImageFormat format = ImageFormat::A8R8G8B8;
  std::uint8_t usage = 1;
  std::uint32_t sample_count = 1;
};
static_assert(sizeof(ImageDescription) == 20);

// One side of an image transfer. The row fields matter only where bytes are
// uploaded; row_count 0 means height.
struct ImageRegion {
  std::uint32_t mip = 0;
  std::uint32_t layer = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_bytes = 0;
  std::uint32_t row_pitch = 0;
  std::uint32_t row_count = 0;
};
static_assert(sizeof(ImageRegion) == 36);

struct alignas(8) ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};
static_assert(sizeof(ByteRange) == 16);

// A subresource field may be nonzero only when its reference is complete.
struct AttachmentTargets {
  ResourceRef color;
  ResourceRef depth_stencil;
  std::uint32_t color_mip = 0;
  std::uint32_t color_layer = 0;
  std::uint32_t depth_mip = 0;
  std::uint32_t depth_layer = 0;
};
static_assert(sizeof(AttachmentTargets) == 96);

inline constexpr std::uint32_t kSamplerSlotCount = 20;
inline constexpr std::uint32_t kSamplerSlotMask = (1u << kSamplerSlotCount) - 1;

// One sampler slot: the image (or empty) and the sampler state the device
// converts from its texture stage states.
struct SampleBinding {
  ResourceRef image;
  std::uint8_t address_u = 0;  // 0 wrap, 1 mirror, 2 clamp, 3 border
  std::uint8_t address_v = 0;
  std::uint8_t mag_filter = 0;  // 0 to 2
  std::uint8_t min_filter = 0;
  std::uint8_t mip_filter = 0;
  std::uint8_t reserved[3] = {};  // no hidden padding: slots compare byte for byte
  std::uint32_t border_color = 0;
  std::uint32_t max_mip_level = 0;
  std::uint32_t state_word = 0;
  std::uint32_t max_anisotropy = 1;
  std::uint32_t state_word2 = 0;
  std::uint32_t state_word3 = 1;
  float mip_lod_bias = 0.0f;
  std::uint16_t state_flags = 0;
  std::uint8_t state_flag_byte = 0;
  // What is sampled when image is empty: 0 to 2.
  std::uint8_t missing_image_fallback = 0;
};
static_assert(sizeof(SampleBinding) == 80);

enum class ValueType : std::uint8_t {
  Float1 = 0,
  Float2 = 1,
  Float3 = 2,
  Float4 = 3,
};
inline constexpr std::uint8_t kLargestValueType = 14;

// Bytes of one value of each type; 0 for codes the IR does not know.
std::uint32_t ir_value_type_size(ValueType type);

inline constexpr std::uint32_t kInputLocationCount = 16;

struct InputElement {
  std::uint8_t stream = 0;    // 0 to 15
  std::uint8_t location = 0;  // 0 to 15, each once per layout
  ValueType value_type = ValueType::Float1;
  std::uint32_t offset = 0;
};
static_assert(sizeof(InputElement) == 8);

// The registered game window a presentation may go to; all zero for none.
struct alignas(8) PresentationHostToken {
  std::uint64_t session = 0;
  std::uint64_t identity = 0;
  std::uint64_t generation = 0;
};
static_assert(sizeof(PresentationHostToken) == 24);

inline constexpr std::uint32_t kLargestFrameLimit = 1000;

struct PresentationPolicy {
  PresentationHostToken host_surface;
  std::uint8_t present_policy = 0;  // 0 to 2
  std::uint8_t exclusive = 0;       // only with a registered surface
  std::uint32_t frame_limit = 0;    // frames a second; 0 unlimited, at most 1000
  // The device keeps the full-screen policy in a 64-bit word that it reads and
  // copies with one atomic load, so it has a slot of its own.
  alignas(8) std::uint8_t fullscreen_policy = 0;  // 0 to 2
};
static_assert(sizeof(PresentationPolicy) == 40);

// Ambient-occlusion policy and attachment allocation budget. The leading
// switches are filled by the device from its ambient-occlusion settings and
// are not restricted by the validation.
struct alignas(8) ExecutionPolicy {
  std::uint8_t ao_enabled = 0;
  std::uint8_t ao_forced_off = 0;
  std::uint8_t ao_temporal = 0;
  std::uint8_t ao_debug = 0;
  std::uint32_t ao_setting_words[2] = {};
  std::uint8_t ao_quality = 0;              // at most 3
  // Sampler switches: trilinear sampling of mipmapped images becomes
  // anisotropic at the device's maximum, and a draw's own anisotropic filter
  // takes the device's maximum instead of the stage's.
  std::uint8_t anisotropy_override = 0;
  std::uint8_t native_max_anisotropy = 0;
  std::uint32_t ao_resolution_divisor = 0;  // 1, 2 or 4
  std::uint32_t ao_view = 0;                // at most 5
  std::uint32_t ao_denoise_passes = 0;      // 1 to 3
  std::uint32_t ao_smooth_radius = 0;       // at most 3
  std::uint32_t ao_neighborhood_radius = 0; // 1 or 2
  float ao_radius = 0.0f;                   // finite, positive
  float ao_strength = 0.0f;                 // 0 to 1
  std::uint64_t attachment_budget_bytes = 0;  // 1 to 0x20000000
  std::uint32_t attachment_budget_count = 0;  // 1 to 128
};
static_assert(sizeof(ExecutionPolicy) == 64);

inline constexpr std::uint32_t kShaderStageVertex = 0;
inline constexpr std::uint32_t kShaderStageFragment = 1;
inline constexpr std::uint32_t kShaderDialectModel1 = 0;     // shader model 1 tokens
inline constexpr std::uint32_t kShaderDialectModel2And3 = 1; // shader model 2 and 3 tokens

// The dialect word carries the dialect in its low half and the stage in its
// high half.
constexpr std::uint32_t make_shader_dialect(std::uint32_t dialect, std::uint32_t stage) {
  return (stage << 16) | (dialect & 0xFFFFu);
}
constexpr std::uint32_t shader_dialect_of(std::uint32_t word) { return word & 0xFFFFu; }
constexpr std::uint32_t shader_stage_of(std::uint32_t word) { return word >> 16; }

// Direct3D 8 shader tokens, owned by the producer until the operation has run.
struct ShaderSource {
  std::uint32_t dialect = 0;
  const std::uint32_t* tokens = nullptr;
  std::uint32_t token_count = 0;
};

inline constexpr std::uint16_t kNoAuthoredNormalRegister = 16;

struct ProgramDescription {
  std::uint8_t program_kind = 0;  // 0 no stage, 1 vertex, 2 fragment, 3 and 4 linked
  ShaderSource vertex_source;
  ShaderSource fragment_source;
  ResourceRef input_layout;
  std::uint16_t input_register_mask = 0;
  std::uint16_t authored_normal_register = kNoAuthoredNormalRegister;
  std::uint16_t authored_normal_base = 0;
  std::uint8_t projected_mask = 0;
  std::uint8_t projected_components[8] = {};
  std::uint32_t cube_sampler_mask = 0;
  std::uint32_t comparison_sampler_mask = 0;
  std::uint8_t receiver_output_policy = 0;
  std::uint8_t receiver_normal_declared = 0;
  std::int32_t receiver_normal_register = -1;
  std::uint32_t sampler_mask = 0;
  std::uint32_t sampler_mask2 = 0;
  std::shared_ptr<const shader::Module> vertex_module;
  std::shared_ptr<const shader::Module> fragment_module;
  std::uint8_t parameter_schema = 3;
};

// A clear rectangle; edges are signed.
struct ClearRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};
static_assert(sizeof(ClearRect) == 16);

// One subresource of an image upload; its bytes stay with the producer.
struct ImageSubresourceUpload {
  std::uint32_t mip = 0;
  std::uint32_t layer = 0;
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t row_bytes = 0;
  std::uint32_t row_pitch = 0;
  std::uint32_t row_count = 0;  // 0 means height
  const std::uint8_t* data = nullptr;
  std::uint32_t byte_count = 0;
};
static_assert(sizeof(void*) != 4 || sizeof(ImageSubresourceUpload) == 44);

}  // namespace vorla::ir
