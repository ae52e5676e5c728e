#pragma once
// Native operation execution: the creations and draws of the IR carried out
// against the primitive renderer, with every resource named by its native
// identity. Refusals are exceptions with fixed texts; creations the renderer
// or a count check refuses leave the record empty (reply status 3). Runs on
// the IR consumer thread only.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "runtime/vk/state_conversion.h"
#include "runtime/ir/operation.h"
#include "runtime/vk/execution/effect_consumer.h"
#include "runtime/vk/execution/native_resource.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/conversion_memo.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

// The Vulkan format an input attribute of the given value type reads, or 0
// (VK_FORMAT_UNDEFINED) for a type no input can carry.
std::uint32_t input_value_format(ir::ValueType type);

// Fills `record` from the operation: identity, source lifetime, attributes
// and, when the renderer accepts them, the native input. The caller
// publishes the record unless the attribute list is empty. Throws
// std::runtime_error on a missing source lifetime, more than sixteen
// attributes or an unsupported value type.
NativeResourceRecord& create_native_input_layout(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                                 const ir::CreateInputLayout& operation, SourceLifetimes lifetimes);

// Fills `record` from a program creation: identity, source lifetime and,
// when the renderer makes one, the vertex, pixel or linked program with its
// interface and accounted bytes. The caller publishes the record only when
// it holds a program. A linked program carrying a fallback link publishes
// that as the record's companion. Throws std::runtime_error on a missing
// source lifetime or a linked program the renderer refused.
NativeResourceRecord& create_native_program(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                            Resources& resources, const ir::CreateProgram& operation,
                                            SourceLifetimes lifetimes);

// The draw's receiver camera parameter (the first block of schema 6), or
// none. Its bytes are only checked by whoever reads them.
inline constexpr std::uint8_t kReceiverCameraSchema = 6;
const ir::ParameterBlock* receiver_camera_parameter(const ir::Draw& draw);

// True when the renderer's session is ready and a frame is recording,
// beginning one when none is.
bool begin_recording(vk::PrimitiveRenderer& renderer);

// The semantic sampler state a sampler slot of the IR carries. The low byte
// of the state flags marks a cube image, the high byte a depth comparison.
vk::SemanticSamplerState semantic_sampler_state(const ir::SampleBinding& binding);

// One stream of a draw as the families read it: the resident buffer's
// identity, or the user bytes the operation owns (count 0 when resident).
struct NativeStream {
  NativeResourceIdentity identity;
  const std::uint8_t* user_bytes = nullptr;
  std::uint32_t user_byte_count = 0;
  std::uint64_t logical_extent = 0;
  std::uint64_t byte_offset = 0;
  std::uint32_t stride = 0;
};

// Everything the draw families read of one draw operation. The operation
// groups these differently; read_native_draw is the one place that knows
// where each comes from.
struct NativeDraw {
  std::uint64_t session_domain = 0;
  std::uint64_t device_epoch = 0;
  vk::SemanticRenderState render;
  vk::SemanticFixedState fixed;
  std::uint8_t family = 0;    // 0 canonical fixed ... 4 modern
  std::uint8_t topology = 0;  // semantic primitive kind
  vk::SemanticFixedLayout fixed_layout;
  std::array<NativeStream, ir::kVertexStreamCount> streams;
  std::uint16_t stream_mask = 0;
  NativeStream index;  // the stride is not used
  std::uint8_t index_format = 0;  // 0 none, 1 16-bit, 2 32-bit
  std::uint32_t first = 0;        // first vertex, or first index when indexed
  std::uint32_t count = 0;
  std::int64_t base_vertex = 0;
  NativeResourceIdentity input_layout;
  NativeResourceIdentity vertex_program;
  NativeResourceIdentity pixel_program;
  NativeResourceIdentity linked_program;
  std::array<float, 4> viewport{};
  const ir::SampleBinding* slots = nullptr;  // twenty
  std::uint32_t texture_mask = 0;
  // 0 fixed-function constants, 1 vertex, 2 pixel, 3 receiver uniforms,
  // 4 receiver normal uniforms.
  std::array<const ir::ParameterBlock*, ir::kParameterBlockCount> parameters{};
  bool has_fallback = false;
  NativeResourceIdentity fallback_program;
  NativeResourceIdentity fallback_layout;
  const std::uint8_t* pixel_data = nullptr;
  std::uint32_t pixel_data_bytes = 0;
};

NativeDraw read_native_draw(const ir::Draw& draw);

// The Direct3D index format code of a draw (0, 101 or 102); throws
// std::invalid_argument for an unknown format.
std::uint32_t index_format_code(std::uint8_t format);
// The first element a resident draw starts at: the first vertex, or the
// index buffer's byte offset in indices plus the first index.
std::uint32_t geometry_first(const NativeDraw& draw);
std::int32_t signed_base_vertex(std::int64_t base);

// The vertex and index bytes the operation owns, cut to what the draw reads.
struct UserBytes {
  bool user_vertices = false;
  std::span<const std::uint8_t> vertices;
  std::span<const std::uint8_t> indices;
};
UserBytes take_user_bytes(const NativeDraw& draw, bool skip_first_vertices);

// The last sampled binding set of the shader model 2/3 draws and what it
// was made from.
struct Shader23BindingCache {
  std::array<std::shared_ptr<vk::ImageResource>, ir::kSamplerSlotCount> images;
  std::array<vk::SamplerKey, ir::kSamplerSlotCount> keys{};
  std::shared_ptr<vk::PrimitiveRenderer::ShaderTextures23> textures;
  std::uint32_t white_fallback_mask = 0;
  std::uint32_t black_fallback_mask = 0;
  std::uint32_t cube_mask = 0;
};

// The sampled binding set of twenty slots, the cached one while nothing
// changed; a new set reuses the unchanged slots of the cached one. Throws
// std::runtime_error with `failure` when the renderer makes none.
std::shared_ptr<vk::PrimitiveRenderer::ShaderTextures23> bind_shader23_textures(
    vk::PrimitiveRenderer& renderer, EffectsResources& resources, const ir::SampleBinding* slots, std::uint32_t mask,
    Shader23BindingCache& cache, const char* failure);

class NativeExecutor {
 public:
  // `effects` (may be null) decides whether a draw with a receiver camera
  // is captured into the current receiver.
  NativeExecutor(vk::PrimitiveRenderer& renderer, Resources& resources, EffectConsumer* effects = nullptr);
  NativeExecutor(const NativeExecutor&) = delete;
  NativeExecutor& operator=(const NativeExecutor&) = delete;

  // Binds the eight fixed-function stages for later draws; an unchanged
  // binding within one frame and texture binding generation is not rebound.
  void execute_sampled_bindings(const ir::BindSamples& operation);

  // Records one draw through the renderer draw of its geometry family.
  // Throws on every refusal; a refused renderer draw may already have
  // recorded work, so the operation must not be replayed.
  void execute_native_draw(const ir::Draw& operation);

 private:
  static constexpr std::uint32_t kStages = vk::PrimitiveRenderer::kTextureStages;
  // One per stream, and one for the index buffer.
  static constexpr std::uint32_t kIndexSlot = ir::kVertexStreamCount;
  using DrawLeases = std::array<NativeStorageLease, ir::kVertexStreamCount + 1>;
  // The storage versions of the resident buffers a draw reads, held for the
  // draw; retain_leases leases to the frame those it does not hold yet.
  // The registry's own references to the versions a draw reads, which stay
  // put while it runs: a draw counts a version only when its frame does not
  // hold it yet.
  struct ResidentGeometry {
    std::array<const std::shared_ptr<NativeBufferVersion>*, ir::kVertexStreamCount + 1> versions{};
    // The buffer of a stream or of kIndexSlot; empty when the draw has none.
    const std::shared_ptr<vk::PrimitiveRenderer::Buffer>& buffer(std::uint32_t slot) const;
  };

  void bind_fixed_textures(const ir::SampleBinding* slots, std::uint32_t mask);
  void drop_binding_caches();
  void take_resident_geometry(const NativeDraw& draw, ResidentGeometry& geometry);
  void draw_modern(const NativeDraw& draw, const vk::DrawStateA& state, ResidentGeometry& resident, bool receiver);
  void draw_fixed_or_legacy(const NativeDraw& draw, const vk::DrawStateA& state, ResidentGeometry& resident,
                            bool receiver);
  // The draw of one of the four fixed-function and legacy families, once
  // its constants and pixel stage are read.
  void draw_fixed_family(const NativeDraw& draw, const vk::DrawStateA& state, ResidentGeometry& resident,
                         bool receiver, const vk::Constants& constants,
                         const std::optional<vk::PrimitiveRenderer::PixelStage>& pixel);
  void retain_leases(ResidentGeometry& geometry);

  vk::PrimitiveRenderer& renderer_;
  Resources& resources_;
  EffectConsumer* effects_ = nullptr;

  // The last fixed binding: the records it was made from, each stage's
  // converted key and resolved image.
  struct FixedBindingCache {
    std::array<ir::SampleBinding, kStages> slots{};
    std::array<std::shared_ptr<vk::ImageResource>, kStages> images;
    std::array<vk::SamplerKey, kStages> keys{};
    std::uint64_t frame_serial = 0;
    std::uint64_t binding_generation = 0;
    bool valid = false;
  } fixed_;

  Shader23BindingCache modern_;

  // The draw state and fixed vertex format of the last draw, converted
  // again only when a draw's differ.
  vk::ConversionMemo<vk::DrawStateA, vk::SemanticRenderState, vk::SemanticFixedState> converted_state_;
  vk::ConversionMemo<std::uint32_t, vk::SemanticFixedLayout> converted_layout_;

  std::uint64_t device_epoch_ = 0;
  // Rewritten indices of canonical legacy draws; keeps its capacity.
  std::vector<std::uint32_t> index_scratch_;
};

}  // namespace vorla::execution
