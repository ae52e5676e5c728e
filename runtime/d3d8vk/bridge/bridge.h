#pragma once
// The Vulkan device's one way into the rendering IR. The device, its
// resources and its shader API call the bridge on the game thread; it builds
// each IR operation, stamps it with the client's command header and submits
// it, waiting for the reply (initialise, reset, close, retirement,
// inspections, read-back, creations, the ambient-occlusion frame), collecting
// it one frame later (present) or only recording it (everything else). The
// stream runs in order, so whatever waits also waits for the frames before. It keeps what several device calls share:
// the attachments, the bound textures, the renderer's capabilities and
// configuration, the presentation policy, the registry of live resources and
// the frame recording's state.
//
// Refusals come back as results (false, an empty reference, the raw reply
// status of Present); the bridge logs nothing but its destruction with live
// resources and the success of a pixel shader import. Exceptions of the
// state conversions and of index_format_code pass through to the caller.

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "runtime/core/profiling_settings.h"
#include "runtime/d3d8vk/bridge/bridge_draw_records.h"
#include "runtime/d3d8vk/bridge/bridge_records.h"
#include "runtime/d3d8vk/resource_lifetime.h"
#include "runtime/effects/render_profile_interface.h"
#include "runtime/vk/state_conversion.h"
#include "runtime/ir/draw.h"

namespace vorla {
class Profiler;
}
namespace vorla::ir {
class Client;
}
namespace vorla::ir::shader {
class Module;
}
namespace vorla::shader {
struct DecodedShaderProgram;
struct PixelImportOptions;
struct PixelSourceSummary;
struct VertexInputLayout;
}  // namespace vorla::shader

namespace vorla::vk::irbridge {

// D3DFORMAT of an index buffer → IR index format: 0 → 0 (no indices),
// INDEX16 → 1, INDEX32 → 2; anything else throws std::invalid_argument
// "Unsupported D3D8 index format".
uint8_t index_format_code(uint32_t d3d_format);

// A draw's typed raster state from the semantic render and fixed state. The
// multisample antialias switch and the fixed state's flag are not carried.
ir::RasterState raster_state_of(const SemanticRenderState& render, const SemanticFixedState& fixed);

// A sampled-binding slot: the image (empty for none) and its semantic
// sampler state, in the words the back end reads them from; no fallback.
ir::SampleBinding sample_binding_of(const ir::ResourceRef& image, const SemanticSamplerState& state);

class Bridge final : public EffectBridge {
 public:
  // `client` is the device's and outlives the bridge.
  explicit Bridge(ir::Client& client);
  ~Bridge() override;
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // Shared programs imported from the game's shaders (bridge_programs.h).
  struct VertexProgram;
  struct PixelProgram;

  // Lifecycle.
  bool initialize(uint32_t width, uint32_t height, uint32_t backbuffer_format);
  bool reset(uint32_t width, uint32_t height, uint32_t depth_format, uint32_t present_mode,
             uint8_t exclusive, uint32_t multisample_type, uint32_t backbuffer_format);
  // Queues the frame's Present and returns without waiting for it, with the
  // previous Present's raw reply status (success for the first): the game
  // records the next frame while this one is drawn and shown. A previous
  // Present that failed is answered instead, and nothing is queued.
  uint8_t present();
  // Waits for the Present still in flight and answers its raw reply status;
  // success when none is in flight.
  uint8_t settle_present();
  bool close();

  void set_presentation_policy(const PresentationPolicy& policy);
  // The presentation host the next Reset presents to; a Reset that the
  // renderer refuses leaves the one it had.
  const ir::PresentationHostToken& presentation_target() const;
  void set_presentation_target(const ir::PresentationHostToken& target);
  void set_ambient_occlusion_settings(const GtaoSettings& settings);
  void set_renderer_options(bool anisotropic_filtering, bool profile_available);
  // Sends the configuration with the overlay switch; its result is not
  // reported.
  void configure_overlay(uint8_t enabled);
#if VORLA_TEST_SEAMS
  // The configuration the next Initialize or Configure carries.
  const RendererConfiguration& configuration_for_testing() const;
#endif

  // Queries.
  ResourceRegistry& registry();
  const RendererCapabilities& capabilities() const;
  uint32_t texture_format_support_word() const;
  bool supports_user_clip_planes() const;
  // The renderer's available memory, clamped to 32 bits; 0 when unknown.
  uint32_t available_texture_memory();

  // Frame recording.
  bool recording_begun() const;
  bool begin_recording();
  bool retire_resources();

  // Images and buffers.
  std::shared_ptr<execution::Image> create_image(const ir::ImageDescription& description);
  // An image of the texture format `format` with `count` levels, every
  // level uploaded from `levels`; empty when the format is not a texture
  // format or the creation or upload fails.
  std::shared_ptr<execution::Image> create_texture_image(uint32_t format, const TextureLevel* levels,
                                                         uint32_t count);
  bool upload_image(const std::shared_ptr<execution::Image>& image, const LevelUpload* entries,
                    uint32_t count);
  bool read_back(const ImageSliceRef& slice, TextureLevel& out);
  // Each region: source x, y, destination x, y, width, height.
  struct CopyRegion {
    uint32_t source_x, source_y, destination_x, destination_y, width, height;
  };
  bool copy_image_regions(const ImageSliceRef& source, const ImageSliceRef& destination,
                          const CopyRegion* regions, uint32_t count);
  std::shared_ptr<execution::Buffer> create_buffer(uint32_t byte_size);
  bool upload_buffer(const std::shared_ptr<execution::Buffer>& buffer, uint32_t offset,
                     uint32_t byte_count, uint32_t lock_flags);
  // Sends the release only when the caller holds the last reference; the
  // reference is emptied either way.
  void release_image_or_buffer(std::shared_ptr<execution::Image>& image);
  void release_image_or_buffer(std::shared_ptr<execution::Buffer>& buffer);

  // The device's CopyRects and UpdateTexture over its surfaces and textures
  // (defined with the copies); each success is counted as a copy. A
  // texture that is not this device's refuses UpdateTexture silently.
  HRESULT copy_rects(Device8* device, IDirect3DSurface8* source, const RECT* rects, UINT count,
                     IDirect3DSurface8* target, const POINT* points);
  HRESULT update_texture(Device8* device, IDirect3DBaseTexture8* source,
                         IDirect3DBaseTexture8* destination);

  // Programs. Each import or creation answers an empty reference on
  // failure; the import and sealing write their own refusal lines.
  // `normal_register` and `normal_constant` name the vertex normal semantic
  // (register 16 for none); `layout` is null for a shader without a
  // declaration.
  std::shared_ptr<VertexProgram> import_vertex_program(const vorla::shader::DecodedShaderProgram& function,
                                                       uint16_t input_mask, uint16_t normal_register,
                                                       uint16_t normal_constant,
                                                       const vorla::shader::VertexInputLayout* layout);
  std::shared_ptr<PixelProgram> import_pixel_program(const vorla::shader::DecodedShaderProgram& function,
                                                     const vorla::shader::PixelImportOptions& options);
  // A program over an already sealed module; projection variants share
  // their base program's module and summary.
  std::shared_ptr<PixelProgram> make_pixel_program(std::shared_ptr<const ir::shader::Module> module,
                                                   const vorla::shader::PixelSourceSummary& summary,
                                                   const vorla::shader::PixelImportOptions& options);
  // Release the execution program (and a vertex program's input layout)
  // when the caller holds the last reference; the reference is emptied
  // either way. Draws in flight keep the GPU side alive through its lease.
  void release_vertex_program(std::shared_ptr<VertexProgram>& program);
  void release_pixel_program(std::shared_ptr<PixelProgram>& program);

  // Targets.
  bool clear(const ClearRequest& request);
  bool set_render_targets(const ImageSliceRef& color, const ImageSliceRef& depth);
  ImageSliceRef color_target() const;
  ImageSliceRef depth_target() const;
  bool depth_target_matches_color() const override;
  uint64_t color_target_identity() const override;
  uint64_t depth_target_identity() const override;

  // Draws (bridge_draws.cpp). Each records one IR draw and answers whether
  // the stream took it; `pixel` is null without a pixel program. User
  // vertices and indices are copied into the stream before the call returns.
  bool draw_canonical_fixed(std::span<const Vertex> vertices, const Constants& constants,
                            const DrawStateA& state, const PixelBinding* pixel);
  bool draw_resident_fixed(const ResidentGeometry& geometry, uint32_t fvf, const Constants& constants,
                           const DrawStateA& state, const PixelBinding* pixel);
  // The base vertex of a direct draw is carried unsigned.
  bool draw_direct_legacy(const ResidentGeometry& geometry, const VertexProgram& program,
                          const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                          const DrawStateA& state, const PixelBinding* pixel);
  // `indices` (32-bit, into `vertices`) may be empty.
  bool draw_canonical_legacy(std::span<const ProgramVertex> vertices, const VertexProgram& program,
                             const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                             const DrawStateA& state, const PixelBinding* pixel,
                             std::span<const uint32_t> indices);
  // Whether a programmable draw may read stream 0 straight from its buffer.
  bool accepts_direct_streams(const VertexProgram* program, uint32_t stride) const;
  // Whether the vertex program writes everything the pixel stage reads.
  bool programmable_draw_admissible(const VertexProgram* program, const Constants& constants,
                                    const PixelBinding* pixel) const;
  // The eight stages' textures (empty where none) and sampler states; later
  // draws carry them. Only the stages in `stages` are read: the others keep
  // what they were given last.
  bool bind_sampled_textures(const std::array<std::shared_ptr<execution::Image>, 8>& textures,
                             const std::array<SamplerKey, 8>& samplers, uint32_t stages = 0xFFu);

  // Effects.
  bool submit_effect_boundary(uint8_t phase, const EffectCamera* camera, uint8_t value) override;
  bool finish_effects(uint8_t flag, const char* label);
  bool apply_ambient_occlusion(const EffectCamera& camera, float scalar, const float* matrix,
                               uint32_t frame_low, uint32_t frame_high) override;

  // Timing and statistics.
  void attach_profiler(const Profiler* profiler);
  CallTimer start_timer(uint32_t category);
  void record_buffer_lock(uint8_t rename, uint8_t no_overwrite, uint8_t discard, uint64_t bytes);
  void record_index_range_lookup(bool hit, uint32_t scanned);
  const TimingCategory& timing(uint32_t category) const;
  const BufferStatistics& buffer_statistics() const;
  const OperationCounters& counters() const;
  // Counted by the device's copies through the bridge.
  void count_copy();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// For each category: enabled when its module's switch is on, or inherits a
// master switch that is on. Slots 4-7 are left alone.
void apply_timing_category_settings(TimingTable& table, const vorla::ProfilerOptions& settings);

}  // namespace vorla::vk::irbridge
