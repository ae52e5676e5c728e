#pragma once
// The primitive renderer: the one object that owns every Vulkan object of the
// Direct3D 8 device on Vulkan and records all of its GPU work. It is embedded
// in the Vulkan back end and driven by one thread at a time (the IR consumer
// thread, or the game thread when the IR runs inline); it takes no lock
// except inside the GPU completion worker's state.
//
// One class over several files, one per member area:
//   primitive_renderer.cpp   construction, destruction, frame timing ledger
//   renderer_frames.cpp      frame slots: begin, submit, complete, present
//   renderer_completion.cpp  the GPU completion worker
//   renderer_overlay.cpp     the performance overlay and framebuffer diagnostics
//   renderer_profiler_timing.cpp  the profiler's GPU timestamps of each frame
//   renderer_draws.cpp       draw paths, clears, draw-constant reuse, scissor
//   renderer_pipelines.cpp   draw state, graphics pipelines and their cache
//   renderer_textures.cpp    texture binding, samplers, textures
//   renderer_programs.cpp    pixel programs
//   renderer_vertex_programs.cpp  vertex programs and programmable draws
//   renderer_shader23_programs.cpp  shader model 2/3 programs and their layouts
//   renderer_shader23_inputs.cpp    shader model 2/3 vertex inputs and texture sets
//   renderer_shader23_draws.cpp     shader model 2/3 pipelines and draws
//   pixel_stage_check.cpp    validation of a draw's pixel stage
//   renderer_depth_winner.cpp  the scene depth winner pass
//   runtime/effects/renderer_gtao_hooks.cpp, renderer_gtao_compose.cpp,
//   runtime/effects/sun/:    the members the ambient-occlusion and sun-shadow
//                            subsystems own
// The constructor creates no Vulkan object; the session does.

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "runtime/core/profiling_settings.h"
#include "runtime/core/rate_meter.h"
#include "runtime/vk/draw_types.h"
#include "runtime/vk/fixed_stage_constants.h"
#include "runtime/vk/gtao_settings_copy.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/image_transfer.h"
#include "runtime/vk/present_status.h"
#include "runtime/vk/renderer_overlay.h"
#include "runtime/vk/renderer_counters.h"
#include "runtime/vk/shader23_caches.h"
#include "runtime/vk/texture_formats.h"
#include "runtime/vk/timing_ledger.h"
#include "runtime/vk/vulkan_api.h"
#include "runtime/vk/vulkan_dispatch.h"

struct HWND__;

namespace vorla {
struct Matrix8;
class Profiler;
class WsiPresenter;
class WindowLifecycleTrace;
struct PresentationTarget;
}  // namespace vorla

namespace vorla::effects {
class GtaoTemporalHistory;
}  // namespace vorla::effects

namespace vorla::ir {
struct AmbientOcclusionFrame;
struct ReceiverCamera;
struct EffectMetadata;
}  // namespace vorla::ir

namespace vorla::ir::shader {
class Module;
struct SampleSignature;
}  // namespace vorla::ir::shader

namespace vorla::shader {
struct PixelGlslOptions;
struct VertexInputLayout;
}  // namespace vorla::shader

namespace vorla::vk {

class DiskCache;
class ShaderCompilerOwner;
struct ShaderCompileResult;
struct ShaderCompileLimits;
struct GpuCompletion;
struct Program23Request;
struct Shader23Attribute;
struct Shader23TexturesRequest;
struct Shader23DrawRequest;

namespace receiver {
struct ShaderReceiverUniforms;
}  // namespace receiver

class WorkerEffect;
class ProgramEffect;
struct EffectDeviceContext;

namespace shader {
struct VertexNormalSemantic;
}  // namespace shader

// The extra descriptor set layout a stage override binds as set 1, and the
// object that owns it: an override keeps the owner as long as it lives.
struct StageOverrideSet {
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  std::shared_ptr<void> owner;
};

class PrimitiveRenderer {
 public:
  static constexpr uint32_t kFrameSlots = 2;
  // Fixed draws recorded before the batch goes to the driver: the driver
  // works on them while the rest of the frame is recorded, instead of
  // starting only at Present. The slots' fences bound how far recording
  // runs ahead.
  static constexpr uint32_t kSubmitDrawInterval = 256;
  static constexpr uint32_t kTextureStages = 8;
  static constexpr uint32_t kMaxCompletionMarkers = 256;
  static constexpr uint32_t kMaxTimingScopes = 16;
  static constexpr uint32_t kNone32 = 0xFFFFFFFFu;
  static constexpr uint64_t kNone64 = ~uint64_t{0};

  // A host-visible buffer with its own memory block, mapped for its life.
  struct Buffer {
    VkBuffer handle = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    void* mapped = nullptr;
    uint64_t logical_bytes = 0;     // what the user asked for
    uint64_t capacity_bytes = 0;    // what the VkBuffer was created with
    uint64_t allocation_bytes = 0;  // the memory block
    uint64_t retained_frame = 0;    // frame serial of the last retention; 0 = none
    uint64_t recycle_stamp = 0;     // returns count when last cached; smaller = colder
    uint64_t session = 0;
    uint64_t serial = 0;
    uint64_t generation = 0;  // of the contents; 0 unknown
  };

  enum class BufferHostAccess : uint8_t { Upload = 0, ReadWrite = 1 };

  static constexpr uint64_t kMaxBufferBytes = 0x8000000;       // 128 MiB
  static constexpr uint32_t kRecycleSlots = 256;
  static constexpr uint64_t kRecycleCacheBytes = 0x4000000;    // 64 MiB

  // Shader model 1 programs (program_records.h).
  struct PixelProgram;
  struct VertexProgram;
  struct ShaderProgram23;
  struct ShaderInput23;
  struct SunMapContext;
  struct NativeReceiverSurface;
  struct NativeReceiverScope;
  // The sun caster capture's records (runtime/effects/sun).
  struct DepthDiagnosticBatch;
  struct SunGpuPass;
  class SunTargetRestore;
  struct SunGeometryView;
  struct SunDepthImages;
  struct SunState;
  // What the effect executor asks of the sun passes (runtime/effects).
  struct SunMapRequest;
  struct SunForwardLayout;
  struct SunForwardContext;
  struct SunForwardRequest;
  struct SunForwardState;
  struct SunForwardDraw;
  struct NativeModelShadowLayout;
  struct NativeModelShadowContext;
  struct ModelShadowRequest;
  struct ModelShadowState;
  class ModelFocusRecorder;
  struct SunLiveRequest;
  struct SunCompositePass;
  struct SunLiveInputs;
  struct SunPassLocalCapture;
  class SunLivePass;
  struct ReceiverRequest;
  struct ReceiverAcceptance;
  class SunCapture;

  // The pixel side of a legacy draw: its program and its constants.
  struct PixelStage {
    std::shared_ptr<PixelProgram> program;
    shader::PixelGlslUniforms constants;
    uint8_t allow_unbound_stages = 0;  // the program may sample stages without a texture
  };

  // One ambient-occlusion evaluation slot (runtime/effects).
  struct GtaoSceneResources;

  // A draw held back for the ambient-occlusion composition: the callable
  // owns copies of the draw's data and records it when replayed.
  struct DeferredDraw {
    std::function<bool()> record;
    size_t owned_bytes = 0;   // the copies the callable owns and its fixed part
    uint8_t depth_compare = 0;  // the draw's depth comparison is not ALWAYS
  };

  struct CompletionMarker {
    std::shared_ptr<GpuCompletion> completion;
    uint64_t serial = 0;
  };

  // A Vulkan object that frame slots retain until their fence retires; the
  // last owner destroys it.
  template <typename Handle, typename Destroy>
  struct RetainedObject {
    VkDevice device = VK_NULL_HANDLE;
    Destroy destroy = nullptr;
    Handle handle = VK_NULL_HANDLE;
    uint64_t retained_frame = 0;  // serial of the frame that last retained it

    RetainedObject() = default;
    RetainedObject(const RetainedObject&) = delete;
    RetainedObject& operator=(const RetainedObject&) = delete;
    ~RetainedObject() {
      if (handle != VK_NULL_HANDLE && destroy != nullptr) destroy(device, handle, nullptr);
    }
  };
  // A sampler of the sampler cache.
  struct Sampler : RetainedObject<VkSampler, PFN_vkDestroySampler> {};
  // A graphics pipeline of the legacy pipeline cache.
  struct LegacyPipeline : RetainedObject<VkPipeline, PFN_vkDestroyPipeline> {
    uint64_t last_use = 0;  // the cache's use stamp; smaller = colder
  };

  // The key of the legacy pipeline cache; ordered by compare_pipeline_keys.
  struct PipelineKey {
    uint32_t stride = 0;
    uint32_t fvf = 0;       // 0 when a vertex program supplies the inputs
    uint32_t topology = 0;  // Direct3D primitive type
    uint32_t render_state[25] = {};  // the pipeline words of DrawStateA, normalised
    uint8_t canonical_vertex = 0;    // a Vertex stream: the normal sits at offset 152
    uint64_t vertex_program = 0;
    uint16_t input_mask = 0;
    uint64_t pixel_program = 0;
    RenderPassKey render_pass{};
    uint8_t effect_replay = 0;
    uint8_t direct_declaration = 0;
    uint8_t color_without_alpha = 0;
    uint64_t input_layout = 0;
    uint32_t program23_words[2] = {};
    uint32_t stream_strides[15] = {};
    uint8_t receiver = 0;
    uint8_t depth_winner = 0;
    uint32_t depth_domain = 0;
    // Stages the fixed fragment shader runs and what each of them does, and
    // the paths of the fixed vertex stage (their specialisation); every stage
    // and zero words for programmable stages, which ignore them.
    uint8_t fixed_stage_count = 8;
    FixedStageConstants fixed_stage_constants{};
    FixedVertexConstants fixed_vertex_constants{};
    FinishConstants finish_constants{};
  };

  // A Direct3D clear: flags 1 colour, 2 depth, 4 stencil.
  struct ClearRequest {
    uint32_t flags = 0;
    uint32_t color = 0;  // A8R8G8B8
    float depth = 1.0f;
    uint32_t stencil = 0;
    struct Rect {
      int32_t left = 0;
      int32_t top = 0;
      int32_t right = 0;
      int32_t bottom = 0;
    };
    std::vector<Rect> rectangles;
  };

  // Dynamic state last set in a slot's command buffer, so that unchanged
  // values are not set again.
  struct DynamicStateCache {
    VkPipeline pipeline = VK_NULL_HANDLE;
    bool viewport_valid = false;
    VkViewport viewport{};
    bool scissor_valid = false;
    VkRect2D scissor{};
    bool stencil_valid = false;
    uint32_t stencil_compare_mask = 0;
    uint32_t stencil_write_mask = 0;
    uint32_t stencil_reference = 0;
    // The fixed and legacy draws' push block and descriptor set, as last
    // recorded with the session layout; a draw with another layout clears
    // both flags.
    bool push_valid = false;
    DrawPushState push{};
    bool set_valid = false;
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint32_t set_offset = 0;
    // Vertex binding 0 and the index buffer as the single-stream draws last
    // bound them; a draw that binds other streams clears both flags.
    bool vertex_valid = false;
    VkBuffer vertex_buffer = VK_NULL_HANDLE;
    VkDeviceSize vertex_offset = 0;
    bool index_valid = false;
    VkBuffer index_buffer = VK_NULL_HANDLE;
    VkDeviceSize index_offset = 0;
    VkIndexType index_type = VK_INDEX_TYPE_UINT16;
  };

  // The legacy receiver sidecar of one frame slot, one for bindings without
  // and one with an auxiliary target: a ring of receiver records (camera,
  // then the auxiliary rows) that identical consecutive draws share.
  static constexpr uint32_t kReceiverRecordsPerFrame = 4096;
  struct ReceiverStaging {
    Buffer buffer;  // the ring, created on first use
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    VkDescriptorSet set = VK_NULL_HANDLE;
    uint32_t write_offset = 0;
    uint32_t last_offset = kNone32;  // none written in this frame
    uint32_t last_kind = 0;          // camera kind of the last record; 0 none this frame
    std::array<uint8_t, 192> last_record{};
    // The auxiliary rows last computed, with the camera and matrix they
    // came from.
    bool rows_valid = false;
    std::array<uint8_t, 192> rows_source{};
    std::array<uint8_t, 64> rows{};
  };

  struct DescriptorPoolRecord {
    VkDescriptorPool pool = VK_NULL_HANDLE;
    uint32_t sets_used = 0;
    uint32_t samplers_used = 0;
  };

  // One frame slot: its command buffer, fence, per-frame buffers and
  // everything the recorded commands keep alive until the fence retires.
  struct FrameContext {
    FrameContext();

    VkQueryPool occlusion_pool = VK_NULL_HANDLE;  // 1024 precise occlusion queries
    VkQueryPool profiler_pool = VK_NULL_HANDLE;   // 2 timestamps
    VkQueryPool rolling_pool = VK_NULL_HANDLE;    // 34 timestamps
    bool rolling_active = false;
    uint64_t timing_frame_id = 0;  // 0: not timed
    uint64_t frame_start_tick = 0;
    uint32_t scope_kinds[kMaxTimingScopes] = {};
    uint32_t scope_count = 0;
    uint32_t scope_ended_mask = 0;
    uint32_t refused_scopes = 0;
    uint32_t profiler_capture_id = 0;
    uint64_t profiler_tick = 0;
    uint32_t occlusion_queries_used = 0;
    std::vector<std::shared_ptr<GpuCompletion>> occlusion_records;
    std::vector<CompletionMarker> completion_markers;  // at most kMaxCompletionMarkers
    // Guarded by the completion mutex: false from hand-over until the
    // worker has finished the slot.
    bool ready = true;
    int32_t result = 0;  // VkResult the worker recorded for the slot
    VkCommandPool command_pool = VK_NULL_HANDLE;
    VkCommandBuffer command = VK_NULL_HANDLE;
    DynamicStateCache dynamic_state;
    VkFence fence = VK_NULL_HANDLE;
    VkDescriptorPool descriptor_pool = VK_NULL_HANDLE;
    Buffer upload;            // 4 MiB: vertex and index bytes of fixed draws
    Buffer draw_constants;    // 4 MiB each, blocks at the aligned 2512-byte stride
    Buffer vertex_constants;
    Buffer pixel_constants;
    std::array<ReceiverStaging, 2> receiver_staging;
    std::shared_ptr<Buffer> overlay_vertices;  // its generation is the overlay composition it holds
    std::vector<std::shared_ptr<Sampler>> retained_samplers;          // at most 512
    // Shader model 2/3 draws of the slot: the uniform buffer's fill, the last
    // block of each stage, descriptor sets by layout kind (plain, receiver,
    // receiver with normals) and the pipelines the recorded draws use.
    uint32_t shader23_draws = 0;
    uint64_t shader23_uniform_fill = 0;
    std::array<Shader23UniformRecord, 4> shader23_last_uniforms;  // vertex, pixel, receiver, receiver normal
    std::array<std::map<Shader23DescriptorKey, VkDescriptorSet>, 3> shader23_sets;
    uint32_t shader23_sets_allocated = 0;
    std::vector<std::shared_ptr<Pipeline23>> retained_pipelines23;  // at most 256
    std::vector<std::shared_ptr<LegacyPipeline>> retained_pipelines;
    std::shared_ptr<Buffer> programmable_upload;  // 4 MiB page of converted vertices and their indices
    uint64_t programmable_upload_bytes = 0;
    uint64_t programmable_upload_cursor = 0;
    uint32_t programmable_upload_pages = 0;
    std::map<std::array<uint64_t, 16>, VkDescriptorSet> texture_sets;  // {image, sampler} per stage
    // Sets of texture_sets found last, in front of it: the draws of a frame
    // cycle over a few combinations. Emptied with it.
    struct RecentTextureSet {
      std::array<uint64_t, 16> key{};
      VkDescriptorSet set = VK_NULL_HANDLE;
    };
    std::array<RecentTextureSet, 16> recent_texture_sets{};
    VkDescriptorSet current_set = VK_NULL_HANDLE;
    uint32_t texture_mask = 0;
    std::array<std::shared_ptr<ImageResource>, kTextureStages> bound_images;
    std::array<SamplingResidency, kTextureStages> residency;
    std::vector<std::shared_ptr<Buffer>> retained_buffers;
    std::vector<DescriptorPoolRecord> additional_descriptor_pools;
    std::vector<std::shared_ptr<void>> retained_storages;
    Buffer shader23_uniforms;
    VkDescriptorPool shader23_pool = VK_NULL_HANDLE;
    VkDescriptorPool shader23_mixed_pool = VK_NULL_HANDLE;
    std::vector<std::shared_ptr<Buffer>> upload_staging_pages;
    std::vector<uint64_t> upload_staging_used;  // bytes taken from each page
    std::vector<std::shared_ptr<ImageResource>> retained_images;
    std::vector<std::shared_ptr<void>> effect_draw_retentions;
    std::vector<std::shared_ptr<AttachmentBinding>> retained_bindings;
    // The slot's ambient-occlusion evaluations and how many this frame used.
    std::vector<std::shared_ptr<GtaoSceneResources>> gtao_records;
    uint32_t gtao_record_count = 0;
    std::vector<std::shared_ptr<SunMapContext>> sun_maps;
    std::vector<std::shared_ptr<NativeModelShadowContext>> model_shadows;
    // The sun caster passes of the slot, taken in order each frame.
    std::vector<std::shared_ptr<SunGpuPass>> sun_passes;
    uint32_t sun_passes_used = 0;
    bool sun_live = false;
    std::shared_ptr<SunCompositePass> sun_composite;  // with its masks, uniforms and depth copy
    bool worker_effect_used = false;
    bool program_effect_used = false;
    std::vector<std::shared_ptr<void>> program_effect_retentions;
    bool submitted = false;
    uint64_t frame_serial = 0;
    uint64_t up_bytes = 0;
    // The blocks last uploaded, so that an unchanged draw reuses their offset.
    FixedFunctionConstants last_draw_constants;
    shader::VertexGlslUniforms last_vertex_constants;
    shader::PixelGlslUniforms last_pixel_constants;
    uint32_t last_constants_offset = kNone32;
    // What the fixed stages of last_draw_constants sample and run, so that a
    // draw reusing the block does not work them out again.
    uint32_t last_fixed_texture_mask = 0;
    uint8_t last_fixed_stage_count = kTextureStages;
    FixedStageConstants last_fixed_stage_constants{};
    bool last_had_vertex_constants = false;
    bool last_had_pixel_constants = false;
    uint32_t constant_write_offset = 0;
    uint32_t draws = 0;
    uint32_t resident_draws = 0;
    uint32_t new_pipelines = 0;
    // Deferral counters: seen, queued, rejected flags, authored and fallback normal draws.
    uint32_t gtao_ordering[5] = {};
    uint32_t texture_uploads = 0;
    uint32_t clears = 0;
    uint32_t depth_draws = 0;
    uint32_t stencil_draws = 0;
    uint32_t alpha_draws = 0;
    uint32_t overlay_draws = 0;
    uint32_t authored_normal_draws = 0;
    uint32_t fallback_normal_draws = 0;
    uint64_t texture_bytes = 0;
    // Transfers and staging of the slot's frame.
    uint64_t staging_pooled_bytes = 0;
    uint64_t fills = 0;
    uint64_t uploads = 0;
    uint64_t upload_bytes = 0;
    uint64_t staging_reuses = 0;
    uint64_t staging_allocations_pooled = 0;
    uint64_t staging_allocations_unpooled = 0;
  };

  PrimitiveRenderer();
  ~PrimitiveRenderer();
  PrimitiveRenderer(const PrimitiveRenderer&) = delete;
  PrimitiveRenderer& operator=(const PrimitiveRenderer&) = delete;

  // Starts the session: instance, device, targets of `width` x `height`,
  // layouts, fixed-function modules, frame slots. Without a presentation
  // target it is a probe session with one frame slot. False on a refusal or
  // failure (logged); a renderer starts at most one session.
  bool initialize_session(uint32_t width, uint32_t height, const PresentationTarget* presentation);

  // A frame opened by begin_frame: its serial and the scope's index; a zero
  // serial means no scope was opened.
  struct TimingScope {
    uint64_t frame_serial = 0;
    uint32_t index = 0;
  };

  // Frames (renderer_frames.cpp). begin_frame and present answer failures
  // with false or a status and leave the session not ready; submit_frame and
  // complete_frame throw std::runtime_error.
  bool begin_frame();
  void submit_frame(bool drain);
  void complete_frame(FrameContext& slot);
  void submit_and_wait();
  bool submit_resources();
  bool poll_completions(bool flush);
  bool record_completion_marker(const std::shared_ptr<GpuCompletion>& completion, uint64_t serial);
  void retain_in_frame(const std::shared_ptr<Buffer>& buffer);
  TimingScope begin_gpu_timing_scope(uint32_t kind);
  void end_gpu_timing_scope(const TimingScope& token);
  PresentStatus present(uint32_t options);
  // Presents an image of this renderer instead of the backbuffer; the
  // keep-alive reference is held until the presenter's copy has read it.
  PresentStatus present_owned_source(const ImageSlice& slice, uint32_t options, std::shared_ptr<void> keep_alive);
  // After a present that lost its surface: true when the presenter made a
  // new one on the same window, so that presenting goes on after a rebuild.
  bool recover_presentation_surface();
  // Presents to `window` from now on (observed through `owner`); false, with
  // the presentation left where it was, when that window cannot take it or
  // the session has no presentation.
  bool move_presentation(HWND__* window, std::shared_ptr<WindowLifecycleTrace> owner);
  bool reset_backbuffer(uint32_t width, uint32_t height, uint32_t depth_format, uint32_t vsync, bool fullscreen,
                        uint32_t samples, bool opaque_alpha);
  // The current colour target's pixels (B8G8R8A8 rows, resolved when
  // multisampled); waits for the frame. False, logged, on a refusal.
  bool read_back_target(std::vector<uint8_t>& out);
  bool synchronize_resources();
  // Diagnostics (renderer_overlay.cpp). Framebuffer diagnostics draw the
  // compact overlay and log the presentation sample; the performance overlay
  // also measures `thread` (0 switches both off) and shows the detailed one.
  void set_framebuffer_diagnostics(bool enabled);
  void set_performance_overlay(uint32_t thread);
  bool framebuffer_diagnostics() const { return framebuffer_diagnostics_; }
  // Draws the overlay over the current target while diagnostics are on;
  // a failure is logged and skips the overlay only.
  void draw_performance_overlay();
  // Waits for every frame and the device before the back end closes; true
  // only when all of it completed.
  bool quiesce_for_close();
  // The frame's occlusion query segment; the end lies outside a render pass.
  void begin_occlusion_segment();
  void end_occlusion_segment();
  const std::shared_ptr<ImageResource>& backbuffer() const { return backbuffer_color_; }
  const std::shared_ptr<ImageResource>& backbuffer_depth() const { return backbuffer_depth_; }
  // The attachments draws go to now; may be null.
  const std::shared_ptr<AttachmentBinding>& current_binding() const { return current_binding_; }
  uint32_t render_width() const { return target_width_; }
  uint32_t render_height() const { return target_height_; }
  // The session's device, for the back end's capability answers; null
  // handles before the session.
  const VulkanDispatch& api() const { return api_; }
  VkPhysicalDevice physical_device() const { return physical_; }
  VkCommandBuffer active_command_buffer() const { return active_frame().command; }

  // The compiled cache of pipeline data (renderer_session.cpp). Attaching
  // has effect only before the session creates its device; a null or empty
  // root attaches none.
  void attach_disk_cache(const wchar_t* root);
  void log_disk_cache_totals() const;
  // Stores the pipeline cache's data when it changed, at most every 30 s
  // unless forced.
  void checkpoint_pipeline_cache(bool force);
  // Pipelines created into the session's pipeline cache call this.
  void note_pipeline_cache_changed() { ++pipeline_cache_revision_; }

  // The GPU completion worker (renderer_completion.cpp).
  void ensure_completion_worker();
  void hand_over_completion_slot(FrameContext& slot);
  void retire_completion_results(FrameContext& slot);
  void stop_completion_worker() noexcept;
  // Publishes the serials of a slot whose fence has signalled.
  static void publish_completion_serials(const FrameContext& slot);

  // State read by the back end, the device and the diagnostics.
  bool ready() const { return ready_; }
  bool recording() const { return recording_; }
  uint64_t session_id() const { return session_id_; }
  uint64_t frame_serial() const { return frame_serial_; }
  // Advances whenever a texture bind changes what the frame samples.
  uint64_t texture_binding_generation() const { return texture_binding_generation_; }
  // Texture binds that reached the descriptor stage (made or reused sets).
  uint64_t texture_descriptor_binds() const { return descriptor_creates_ + descriptor_hits_; }
  uint32_t active_slot() const { return active_slot_; }
  uint32_t slot_count() const { return slot_count_; }
  const timing::Ledger& ledger() const { return ledger_; }
  // Every counter group, filled (renderer_counters.cpp).
  RendererCounters counters() const;
  // Counts one buffer write of the back end: whether it went to a fresh
  // buffer, its write policy (0 keep, 1 discard, 2 in place) and the bytes
  // carried over into the fresh buffer.
  void count_buffer_upload(bool replaced, uint8_t write_policy, uint64_t preserved_bytes);

  // Versions of uploaded shader constant blocks, from 1; equal versions let a
  // draw skip the upload. Throws std::overflow_error when all 64 bits are spent.
  uint64_t next_shader_constant_version();

  // Installs the profiler's switches (none: all off): GPU spans go to the
  // profiler while its Vulkan module is on, the presenter's timers follow
  // the Presentation module. Answers whether GPU timing is on.
  bool apply_profiling_settings(Profiler* profiler);
  Profiler* profiler() const { return profiler_; }

  // Frame timing ledger.
  void set_frame_timing_enabled(bool enabled) { frame_timing_enabled_ = enabled; }
  bool frame_timing_enabled() const { return frame_timing_enabled_; }
  // The row of the frame being timed now.
  timing::LedgerRow& current_timing_row() { return timing::ledger_row(ledger_, ledger_.frame_id); }
  // GPU timing capture runs only while frame timing is on; `clear` empties
  // the current row's GPU blocks first.
  void set_gpu_timing_capture(bool enable, bool clear);
  bool gpu_timing_capture() const { return gpu_timing_capture_requested_; }
  timing::LedgerRow& frame_timing_row(uint64_t id);
  void record_frame_timing(uint64_t event_frame_serial, double first, double second);

  // Draws.
  bool constants_unchanged(const FixedFunctionConstants& draw, const shader::VertexGlslUniforms* vertex,
                           const shader::PixelGlslUniforms* pixel) const;
  VkRect2D scissor_rectangle(const float (&viewport)[4], const DrawStateA& state) const;

  // Draw paths and clears (renderer_draws.cpp). A refusal answers false:
  // silently before anything is recorded, logged once when it fails inside.
  bool draw(std::span<const Vertex> vertices, const Constants& constants, const DrawStateA& state,
            const std::optional<PixelStage>& pixel, const receiver::ShaderReceiverUniforms* receiver_uniforms);
  bool draw_buffer(const std::shared_ptr<Buffer>& vertices, uint32_t stride, uint32_t fvf, uint32_t topology,
                   uint32_t count, uint32_t first, const std::shared_ptr<Buffer>& indices, uint32_t index_format,
                   int32_t base_vertex, const Constants& constants, const DrawStateA& state,
                   const std::optional<PixelStage>& pixel, uint64_t vertex_offset,
                   const receiver::ShaderReceiverUniforms* receiver_uniforms);
  bool draw_fvf_user_pointer(const void* vertex_bytes, uint64_t vertex_byte_count, const void* index_bytes,
                             uint64_t index_byte_count, uint32_t stride, uint32_t fvf, uint32_t topology,
                             uint32_t count, uint32_t index_format, int32_t base_vertex, const Constants& constants,
                             const DrawStateA& state, const std::optional<PixelStage>& pixel,
                             const receiver::ShaderReceiverUniforms* receiver_uniforms);
  bool stage_fixed_draw_bytes(uint64_t bytes, const FixedFunctionConstants* draw,
                              const shader::VertexGlslUniforms* vertex, const shader::PixelGlslUniforms* pixel);
  bool clear(const ClearRequest& request);

  // Draw state and pipelines (renderer_pipelines.cpp). Both throw
  // std::runtime_error; the draw entries turn that into a refusal.
  void bind_draw_state(const PipelineKey& key, const Constants& constants, const DrawStateA& state,
                       VkShaderModule vertex_module, const shader::VertexGlslUniforms* vertex_uniforms,
                       const PixelStage* pixel, const VertexProgram* vertex_program,
                       const receiver::ShaderReceiverUniforms* receiver_uniforms);
  // The receiver variant of a legacy draw's pixel stage (the cached fixed
  // receiver program without one) for the receiver binding; none when the
  // draw cannot keep its receiver outputs.
  VkShaderModule legacy_receiver_module(const PixelStage* pixel, bool authored);
  VkPipeline create_graphics_pipeline(const PipelineKey& key, VkShaderModule vertex_module,
                                      VkShaderModule fragment_module, const VertexProgram* vertex_program,
                                      VkPipelineLayout layout, const VkVertexInputAttributeDescription* attributes,
                                      uint32_t attribute_count, const VkSpecializationInfo* specialization);
  void set_dynamic_draw_state(const float (&viewport)[6], const VkRect2D& scissor, const DrawStateA& state);
  void bind_pipeline_cached(VkPipeline pipeline);
  void bind_draw_resources(const DrawPushState& push, uint32_t constants_offset);
  // Vertex binding 0 and the index buffer of a single-stream draw, each
  // recorded only when it differs from what the slot's command buffer holds.
  void bind_vertex_buffer_cached(VkBuffer buffer, VkDeviceSize offset);
  void bind_index_buffer_cached(VkBuffer buffer, VkDeviceSize offset, VkIndexType type);

  // Texture binding and samplers (renderer_textures.cpp).
  static void init_sampler_keys(SamplerKey* keys, size_t count);
  bool bind_textures(const std::array<std::shared_ptr<ImageResource>, kTextureStages>& images,
                     const std::array<SamplerKey, kTextureStages>& keys, const ImageResidency* residency,
                     uint32_t residency_count);
  std::shared_ptr<Sampler> get_sampler(SamplerKey key);
  // The player's sampler switches, written by the back end's Initialize and
  // Configure: `override_trilinear` turns trilinear sampling of mipmapped
  // images anisotropic at the device's maximum; `native_request_maximum`
  // gives a draw's own anisotropic filter the device's maximum.
  void set_anisotropy_settings(bool override_trilinear, bool native_request_maximum) {
    anisotropy_override_ = override_trilinear;
    native_max_anisotropy_ = native_request_maximum;
  }
  void compute_image_residency(SamplingResidency& out, const ImageResidency& range, uint32_t width, uint32_t height,
                               uint32_t levels, bool cube, SamplerKey& key, float max_lod_bias,
                               bool anisotropic) const;
  // Levels are ordered level-major within each face; empty on refusal.
  std::shared_ptr<ImageResource> create_texture(uint32_t d3d_format, const ImagePixels* levels, size_t count,
                                                bool cube);
  std::shared_ptr<ImageResource> fallback_image(bool black, bool cube, bool transparent);
  bool format_supported(uint32_t d3d_format) const;
  // Device facts decided when the session started.
  bool bresenham_lines() const { return bresenham_lines_; }
  bool precise_occlusion() const { return precise_occlusion_; }
  static void check_texture_result(VkResult result, const char* call);

  // Memory and buffers; valid once the session is initialised.
  VkResult allocate_memory(const VkMemoryAllocateInfo& info, VkDeviceMemory& out);
  void free_memory(VkDeviceMemory memory);
  uint32_t find_memory_type(uint32_t allowed, VkMemoryPropertyFlags required, VkMemoryPropertyFlags preferred) const;
  void create_buffer(Buffer& buffer, uint64_t bytes, VkBufferUsageFlags usage, BufferHostAccess access);
  void destroy_buffer(Buffer& buffer);
  std::shared_ptr<Buffer> allocate_buffer(uint32_t bytes, VkBufferUsageFlags usage, BufferHostAccess access,
                                          bool recyclable);
  // A vertex and index buffer of at least `bytes`, reused from the recycle
  // cache when one fits within `largest_capacity`.
  std::shared_ptr<Buffer> create_resident_buffer(uint32_t bytes, uint64_t largest_capacity);
  void release_recycled_buffers();
  uint32_t available_texture_memory();
  void query_memory_budget(VkPhysicalDeviceMemoryBudgetPropertiesEXT& budget) const;

  // Images. create_image throws std::runtime_error on a refusal and answers
  // empty, without a log line, when the budget refuses the charge.
  std::shared_ptr<ImageResource> create_image(const ImageDescription& description, bool texture,
                                              ImageAllocationBudget* budget);
  // A layer count of 0 means every layer from `base_layer` on.
  void transition_image(const std::shared_ptr<ImageResource>& image, uint32_t base_mip, uint32_t mip_count,
                        VkImageLayout layout, VkPipelineStageFlags stage, VkAccessFlags access,
                        uint32_t base_layer = 0, uint32_t layer_count = 0);
  void retain_image_for_frame(const std::shared_ptr<ImageResource>& image);
  // Keeps `storage` alive until the active frame slot's fence retires.
  void retain_storage(std::shared_ptr<void> storage);
  void end_render_pass();

  // Image transfers (renderer_transfers.cpp): true when recorded; false,
  // logged, on a refusal, and false without recording before the session is
  // ready or while no frame records. The download waits for the frame.
  bool blit_image(const ImageSlice& source, const ImageRect& source_rect, const ImageSlice& target,
                  const ImageRect& target_rect, uint32_t filter);
  bool copy_image(const ImageSlice& source, const ImageSlice& target, const CopyRegion* regions, size_t count);
  bool download_image(const ImageSlice& slice, ImagePixels& out);
  bool fill_image(const ImageSlice& slice, const ImageRect& rect, uint32_t argb);
  bool upload_image(const std::shared_ptr<ImageResource>& image, const UploadRegion* regions, size_t count);
  // Whole mips (at most 192, no (mip, layer) twice) in one upload.
  bool upload_texture_levels(const std::shared_ptr<ImageResource>& image, const TextureLevel* levels, size_t count);
  struct StagingAllocation {
    std::shared_ptr<Buffer> buffer;
    uint64_t offset = 0;
  };
  // Bytes of the active frame's staging pages; an empty buffer on failure.
  StagingAllocation allocate_upload_staging(uint64_t bytes);

  // Attachments. Both throw std::runtime_error on a refusal.
  VkRenderPass get_render_pass(const RenderPassKey& key);
  std::shared_ptr<AttachmentBinding> attachment_binding(const ImageSlice& color, const ImageSlice& depth,
                                                        bool gtao_normals, bool native_receiver,
                                                        bool authored_receiver, bool depth_winner);
  // An image for a colour or depth attachment; empty, logged, on a refusal
  // and before the session is ready.
  std::shared_ptr<ImageResource> create_attachment_image(const ImageDescription& description,
                                                         ImageAllocationBudget* budget);
  // Attachment selection (renderer_attachment_selection.cpp). The first two
  // make the slices' binding current and answer false, with the previous
  // binding kept, on a refusal.
  bool select_attachments(const ImageSlice& color, const ImageSlice& depth);
  bool change_native_receiver_attachments(const ImageSlice& color, const ImageSlice& depth, bool authored);
  // Makes a binding of the receiver capture current when it names the
  // current targets; true when the receiver surface still matches.
  bool adopt_compatible_attachments(const std::shared_ptr<AttachmentBinding>& candidate,
                                    const std::shared_ptr<NativeReceiverSurface>& capture);
  // Opens the current binding's render pass in the active frame; throws
  // std::runtime_error without a recording frame or a binding.
  void begin_render_pass();
  // Whether a frame slot still holds the image, directly or through a binding.
  bool is_image_retained(const std::shared_ptr<ImageResource>& image) const;
  // Adds sampled use to a single-sample depth attachment when the receiver or
  // depth winner options need to read it and the device allows it.
  void allow_sampled_depth(ImageDescription& description);
  // Has effect only before the session picks its device.
  void set_native_receiver_enabled(bool enabled);
  // Role images of the lighting effects (renderer_role_attachments.cpp):
  // empty, never an exception, when the device, the settings or the budget
  // do not allow one.
  std::shared_ptr<ImageResource> gtao_normal_attachment(const ImageSlice& depth);
  std::shared_ptr<ImageResource> native_receiver_attachment(const ImageSlice& depth, bool authored);

  // Shader model 1 programs (renderer_programs.cpp): empty on any refusal
  // or failure, never an exception. A fixed program is made only for a
  // switch the stored fixed fragment module lacks; a pixel shader 1.x
  // program takes the legacy interface whatever the options' bindings say.
  std::shared_ptr<PixelProgram> create_fixed_pixel_program(uint8_t cube_mask, uint8_t depth_mask,
                                                           uint8_t receiver_output);
  std::shared_ptr<PixelProgram> create_pixel_program(const std::shared_ptr<const ir::shader::Module>& module,
                                                     const ir::shader::SampleSignature& signature,
                                                     vorla::shader::PixelGlslOptions options, uint32_t pass_through);
  // Vertex programs and programmable draws (renderer_vertex_programs.cpp).
  std::shared_ptr<VertexProgram> create_vertex_program(const std::shared_ptr<const ir::shader::Module>& module,
                                                       uint16_t option_word, const shader::VertexNormalSemantic& normal,
                                                       uint32_t pass_through);
  // Switches the program to reading stream 0 straight from a resident
  // buffer when Vulkan can read every element the program uses.
  void prepare_vertex_input(const std::shared_ptr<VertexProgram>& program,
                            const vorla::shader::VertexInputLayout& layout);
  bool validate_programmable_draw(const std::shared_ptr<VertexProgram>& program,
                                  const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                                  const std::optional<PixelStage>& pixel) const;
  // Triangle lists of at most 16384 converted vertices, with or without
  // 32-bit indices; false after one ERROR line on a refusal.
  bool draw_programmable(std::span<const ProgramVertex> vertices, const std::shared_ptr<VertexProgram>& program,
                         const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                         const DrawStateA& state, const std::optional<PixelStage>& pixel,
                         std::span<const uint32_t> indices);
  bool draw_program_buffer(const std::shared_ptr<Buffer>& vertices, uint32_t stride, uint32_t topology,
                           uint32_t count, uint32_t first, const std::shared_ptr<Buffer>& indices,
                           uint32_t index_format, uint32_t base_vertex, const std::shared_ptr<VertexProgram>& program,
                           const shader::VertexGlslUniforms& uniforms, const Constants& constants,
                           const DrawStateA& state, const std::optional<PixelStage>& pixel);

  // True without a pixel stage or when its program can sample what the
  // active slot has bound; a refusal is logged once at ERROR.
  bool validate_pixel_stage(const std::optional<PixelStage>& pixel) const;

  // Shader model 2/3 programs and inputs; their records are in
  // shader23_resources.h. Creation never throws: a refusal is an empty
  // result, logged unless a precondition failed. A stage is given either as
  // a sealed module or as token words, never both; a missing pixel stage is
  // the fixed pixel fragment.
  struct ShaderProgram23;
  struct ShaderInput23;
  std::shared_ptr<ShaderProgram23> create_shader_program23_owned(
      std::span<const uint32_t> vertex_words, const std::shared_ptr<const ir::shader::Module>& vertex_module,
      std::span<const uint32_t> pixel_words, const std::shared_ptr<const ir::shader::Module>& pixel_module,
      const Program23Request& request);
  std::shared_ptr<ShaderProgram23> create_shader_program23(const std::shared_ptr<const ir::shader::Module>& vertex,
                                                           const std::shared_ptr<const ir::shader::Module>& pixel,
                                                           const Program23Request& request);
  // The two token-pixel entries link with the default sample signature and
  // constant schema 3 whatever the request says.
  std::shared_ptr<ShaderProgram23> create_shader_program23_pixel_words(
      const std::shared_ptr<const ir::shader::Module>& vertex, std::span<const uint32_t> pixel_words,
      const Program23Request& request);
  std::shared_ptr<ShaderProgram23> create_shader_program23_words(std::span<const uint32_t> vertex_words,
                                                                 std::span<const uint32_t> pixel_words,
                                                                 const Program23Request& request);
  std::shared_ptr<ShaderProgram23> create_shader_program23_vertex_words(
      std::span<const uint32_t> vertex_words, const std::shared_ptr<const ir::shader::Module>& pixel,
      const Program23Request& request);
  // The shared layout pair for the receiver output (a mixed-sign program
  // has its own), the active frame slot's descriptor pool and its uniform
  // buffer, each made on first use. Throws std::runtime_error.
  void ensure_shader23_layouts(uint8_t receiver_output, bool mixed_sign);
  // Empty on a refusal, without a log line: the caller logs.
  std::shared_ptr<ShaderInput23> create_shader_input23(const Shader23Attribute* attributes, size_t count);
  // At most 64 live sets; empty on a refusal, logged when a slot's image or
  // sampler state cannot be sampled on this path.
  struct ShaderTextures23;
  std::shared_ptr<ShaderTextures23> create_shader_textures23(const Shader23TexturesRequest& request);
  // A shader model 2/3 batch: 0 drawn; 1 not drawable on this path
  // (nothing logged, the caller may take another); 2 the optional receiver
  // preparation was refused; 3 failed (logged).
  enum class ShaderDrawAttempt23 : uint8_t { Drawn = 0, NotDrawable = 1, OptionalRefused = 2, Failed = 3 };
  struct ShaderGeometry23;
  ShaderDrawAttempt23 attempt_shader23_geometry(const Shader23DrawRequest& draw);
  bool draw_shader23(const Shader23DrawRequest& draw);
  const Pipeline23Cache& shader23_pipelines() const { return pipelines23_; }
  Shader23DrawStatistics shader23_draw_statistics() const {
    Shader23DrawStatistics statistics = shader23_statistics_;
    statistics.pipelines = pipelines23_.totals();
    return statistics;
  }

  // Scene depth winner.
  void request_scene_depth_winner(bool request);
  bool begin_scene_depth_winner(uint64_t frame_id);
  void end_scene_depth_winner();
  bool is_current_depth_slice(const ImageSlice& slice) const;
  void note_unpaired_depth_writer();
  bool refuse_scene_depth_winner(const char* reason);
  // The depth domain (0 to 3) the draws that write the winner name.
  void set_scene_depth_mode(uint8_t mode) { depth_domain_ = mode; }
  // The winner's R8 image, while one exists.
  const std::shared_ptr<ImageResource>& scene_depth_winner_image() const { return depth_winner_target_; }

  // Worker and program effects (runtime/effects/renderer_program_effect_hooks.cpp,
  // runtime/vk/effect_objects.h). Installing either throws std::logic_error
  // unless the renderer is idle for it: no frame recording and no slot the
  // effect still takes part in. Capture, snapshot and draw do nothing and
  // answer false while no effect is installed.
  struct WorkerSunCapture;
  // The sun constant block a capture takes, and where its word lies.
  static constexpr size_t kWorkerSunBlockBytes = 1040;
  static constexpr size_t kWorkerSunWordOffset = 1024;
  void set_worker_effect(std::shared_ptr<WorkerEffect> effect);
  void configure_program_effect(std::shared_ptr<ProgramEffect> effect);
  const std::shared_ptr<WorkerEffect>& worker_effect() const { return worker_effect_; }
  const std::shared_ptr<ProgramEffect>& program_effect() const { return program_effect_; }
  void set_worker_effect_metadata(const ir::EffectMetadata& metadata);
  void capture_worker_sun(const std::shared_ptr<ImageResource>& depth, const std::shared_ptr<SunMapContext>& sun_maps,
                          std::span<const uint8_t> block, const std::array<float, 16>& matrix,
                          const std::array<uint8_t, 16>& pair);
  bool snapshot_worker_sun_depth(uint64_t identity);
  bool draw_program_effect(const Shader23DrawRequest& draw, const ir::EffectMetadata& metadata);
  // A shader model 2/3 program with one stage replaced by GLSL compiled at
  // run time (runtime/effects/renderer_stage_overrides.cpp). It shares the
  // base program's data and its other stage, keeps `owner`, and binds the
  // shared set layout as set 0 and, when `extra` names one, the extra set
  // layout as set 1 (a draw with it then needs an extra set). Empty when the
  // base cannot take an override (see ShaderProgram23::override_exclusions),
  // the device lacks the descriptor limits, or the text does not compile or
  // prepare (both logged).
  static constexpr size_t kStageOverrideGlslBytes = 0x100000;
  static constexpr size_t kStageOverrideCacheEntries = 16;
  std::shared_ptr<ShaderProgram23> create_stage_override23(const std::shared_ptr<ShaderProgram23>& base,
                                                           bool vertex, const std::string& glsl, uint64_t key,
                                                           std::shared_ptr<void> owner,
                                                           const StageOverrideSet& extra = {});
  std::shared_ptr<ShaderProgram23> create_fragment_stage_override23(const std::shared_ptr<ShaderProgram23>& base,
                                                                    const std::string& glsl, uint64_t key,
                                                                    std::shared_ptr<void> owner,
                                                                    const StageOverrideSet& extra = {});
  std::shared_ptr<ShaderProgram23> create_vertex_stage_override23(const std::shared_ptr<ShaderProgram23>& base,
                                                                  const std::string& glsl, uint64_t key,
                                                                  std::shared_ptr<void> owner,
                                                                  const StageOverrideSet& extra = {});
  // A frame slot's limits for program effect draws: draws, pipelines and
  // images it keeps.
  static constexpr uint32_t kProgramEffectSlotDraws = 4096;
  static constexpr size_t kProgramEffectSlotPipelines = 256;
  static constexpr size_t kProgramEffectSlotImages = 512;
  // Overrides made so far, and frames a program effect draw split.
  uint64_t stage_overrides_created() const { return stage_overrides_created_; }
  uint64_t program_effect_splits() const { return program_effect_splits_; }
  void complete_program_effect_slot(uint32_t slot, uint64_t serial);
  void release_worker_effect() noexcept;
  void release_program_effect() noexcept;

  // Ambient occlusion (runtime/effects).
  // The settings copy: written by the back end's Initialize (before the
  // session is made) and Configure.
  void set_gtao_settings(const GtaoSettings& settings) { gtao_ = settings; }
  const GtaoSettings& gtao_settings() const { return gtao_; }
  bool enter_effect_scope(uint8_t kind, const ir::AmbientOcclusionFrame* frame, uint8_t value);
  bool compose_gtao(const ir::AmbientOcclusionFrame& frame, float clear_depth, const float* camera_rows,
                    uint32_t word, uint32_t word2);
  bool replay_deferred_effects(uint8_t ambient_occlusion, const char* reason);
  bool flush_deferred_effects_for_image(const std::shared_ptr<ImageResource>& image, const char* reason);
  bool gtao_draw_deferrable(const Constants& constants, const DrawStateA& state,
                            const std::optional<PixelStage>& pixel) const;
  bool gtao_deferral_active() const;
  // Queues a draw of the world scope (or records it at once past the
  // queue's budget); the draw's answer.
  bool queue_deferred_draw(DeferredDraw draw);
  bool check_gtao_draw_ordering(const Constants& constants, const DrawStateA& state,
                                const std::optional<PixelStage>& pixel);
  VkShaderModule compile_deferred_pixel_variant(const std::optional<PixelStage>& pixel);
  void enable_gtao_sampled_depth(ImageDescription& description) const;
  // After a slot's fence: the timing and capture lines of its evaluations.
  void retire_gtao_scene_resources(FrameContext& slot) noexcept;

  // Sun shadows (runtime/effects).
  // The receiver record of a legacy receiver draw in the slot's sidecar:
  // `uniforms` the draw's receiver camera, `constants` its raster record
  // (viewport and flags), `state` its draw state, `topology` its Direct3D
  // primitive type, `supplies_normal` whether its vertices carry a normal
  // (so the auxiliary rows may be computed). True when the record is in
  // place; the draw then binds the sidecar set at the last record's offset.
  bool prepare_legacy_receiver_sidecar(const receiver::ShaderReceiverUniforms& uniforms, const Constants& constants,
                                       const DrawStateA& state, uint32_t topology, bool supplies_normal);
  // The sidecar's set and dynamic offsets for the last record of the slot.
  void bind_legacy_receiver_sidecar(bool auxiliary);
  void release_legacy_receiver_layouts();
  bool receiver_surface_current() const;
  void count_receiver_draw(const DrawStateA& state);
  // The same for a draw whose receiver record is not the slot's legacy
  // sidecar record: `record_kind` is the camera kind of its own record.
  void count_receiver_draw(const DrawStateA& state, uint32_t record_kind);
  // The receiver camera record a shader model 2/3 receiver draw binds: the
  // draw's own when `keeps_outputs` (its binding carries the receiver
  // targets it writes) and the record fits the draw, else the default record.
  receiver::ShaderReceiverUniforms shader23_receiver_record(const Shader23DrawRequest& draw, bool keeps_outputs);
  bool note_depth_mutation(const char* reason);
  // A depth clear of the current binding (`whole_target`: one rectangle over
  // the whole target).
  void note_receiver_depth_clear(bool whole_target);
  bool receiver_capture_valid(const std::shared_ptr<NativeReceiverSurface>& surface) const;
  bool receiver_surface_matches(const std::shared_ptr<NativeReceiverSurface>& surface) const;
  void release_sun_forward_pool();
  void release_model_shadow_pool();
  // The native receiver binding changed while the receiver scope is open.
  void note_native_receiver_attachment_change();
  // The native receiver surface the effect executor opens, clears, takes and
  // checks (runtime/effects/sun/native_receiver_surface.h); each answers
  // false, 0 or none when no receiver surface can exist.
  bool open_native_receiver_scope(const ReceiverRequest& request, const ir::ReceiverCamera& camera,
                                  const std::array<float, 16>& view, uint64_t receiver_identity);
  bool invalidate_receiver_auxiliary();
  std::shared_ptr<NativeReceiverSurface> create_native_receiver_surface();
  uint64_t receiver_surface_identity() const;
  bool receiver_surface_accepts(const ReceiverAcceptance& acceptance) const;

  // Sun caster capture (runtime/effects/sun/sun_capture.cpp): draws caster
  // batches into a sun depth image, one view over the whole target or up to
  // four views; false on a refusal, with the ordinary targets restored.
  struct SunCaptureRequest;
  bool record_sun_geometry(const SunCaptureRequest& request, SunDepthImages& images);
  // The depth of a capture of `batches` seen through `matrix`, read back to
  // the host; waits for the GPU (sun_diagnostic_readback.cpp).
  struct SunReceiverReadback;
  bool read_sun_diagnostic_depth(std::span<const DepthDiagnosticBatch> batches, const Matrix8& matrix,
                                 uint32_t width, uint32_t height, std::vector<float>& depth,
                                 SunReceiverReadback* receiver);
  // Whether the sun effect runs: the back end's effect option.
  bool sun_enabled() const { return effect_option_ != 0; }
  // The effect executor's sun operations (runtime/effects): each answers
  // empty, false or outcome 1 when the sun work is unavailable. The forward
  // draw answers 0 when it recorded (its context then kept until the frame
  // retires), 1 when it refused before recording and any other value when
  // recording failed after it began.
  std::shared_ptr<SunMapContext> acquire_sun_maps(const SunMapRequest& request);
  std::shared_ptr<SunForwardContext> prepare_sun_forward(const SunForwardRequest& request);
  std::shared_ptr<ShaderProgram23> draw_sun_forward_native(const std::shared_ptr<ShaderProgram23>& program,
                                                           const SunForwardContext& context);
  uint32_t retain_sun_forward_context(const SunForwardDraw& draw);
  bool retain_effect_context(const std::shared_ptr<SunMapContext>& context);
  std::shared_ptr<NativeModelShadowContext> record_native_model_shadow(const ModelShadowRequest& request);
  // True, with the context and its map kept for the frame and the map
  // readable by fragment shaders, when `context` was recorded over the
  // current targets and depth winner for the request of `identities`.
  bool use_model_shadow_context(const std::shared_ptr<NativeModelShadowContext>& context,
                                const std::array<uint64_t, 3>& identities);
  // The sun composite: with caster batches and maps, on the current
  // receiver surface, or local to the pass; true when the pass ran.
  bool run_sun_live_with_maps(const SunLiveRequest& request);
  bool run_sun_live_on_receiver(const SunLiveRequest& request);
  bool run_sun_live_pass_local(const SunLiveRequest& request);
  // Keeps `owner` until the renderer is destroyed, when no owner is kept yet;
  // otherwise releases it at once.
  void adopt_frame_retention(std::shared_ptr<void> owner);

 private:
  friend struct PrimitiveRendererTestAccess;
  friend struct RendererScreenAccess;

  struct MemoryBlock {
    uint32_t heap = 0;
    uint64_t size = 0;
  };

  // Hands a released buffer back to the renderer: to the recycle cache, or
  // destroyed.
  struct BufferDeleter {
    PrimitiveRenderer* renderer;
    bool recyclable;
    void operator()(Buffer* buffer) const noexcept;
  };
  void recycle_buffer(std::unique_ptr<Buffer> buffer) noexcept;
  struct ImageDeleter {
    PrimitiveRenderer* renderer;
    void operator()(ImageResource* image) const noexcept;
  };
  void destroy_image(ImageResource& image) noexcept;
  struct BindingDeleter {
    PrimitiveRenderer* renderer;
    void operator()(AttachmentBinding* binding) const noexcept;
  };
  void release_render_passes() noexcept;
  struct Program23Deleter {
    PrimitiveRenderer* renderer;
    void operator()(ShaderProgram23* program) const noexcept;
  };
  std::shared_ptr<ShaderProgram23> build_shader_program23(
      std::span<const uint32_t> vertex_words, const std::shared_ptr<const ir::shader::Module>& vertex_module,
      std::span<const uint32_t> pixel_words, const std::shared_ptr<const ir::shader::Module>& pixel_module,
      const Program23Request& request);
  void create_mixed_layouts(ShaderProgram23& program);
  struct Textures23Deleter {
    PrimitiveRenderer* renderer;
    void operator()(ShaderTextures23* textures) const noexcept;
  };
  void build_shader23_slot(ShaderTextures23& set, uint32_t slot, const Shader23TexturesRequest& request);
  bool shader23_preconditions(const Shader23DrawRequest& draw, const ShaderProgram23& program) const;
  VkDescriptorSet shader23_descriptor_set(const ShaderProgram23& program, const ShaderTextures23& textures,
                                          const Shader23DescriptorKey& key, size_t kind);
  std::shared_ptr<Pipeline23> shader23_pipeline(const Shader23DrawRequest& draw, const ShaderProgram23& program,
                                                const Pipeline23Key& key);
  void release_shader23_layouts() noexcept;
  // Whether the current binding carries the receiver targets `program`
  // writes, so that its draws keep their receiver outputs.
  bool shader23_keeps_receiver_outputs(const ShaderProgram23& program) const;
  // Whether the underlying pair of `draw` may stand in for its receiver program.
  bool shader23_underlying_pair_valid(const Shader23DrawRequest& draw) const;
  const VkImageFormatProperties& image_format_limits(VkFormat format, VkImageUsageFlags usage,
                                                     VkImageCreateFlags flags);
  void evict_recycled(size_t slot) noexcept;
  bool local_slice(const ImageSlice& slice, uint32_t usage) const;
  // Makes `binding` current after the deferred effects are replayed; false
  // when they refuse.
  bool install_binding(const std::shared_ptr<AttachmentBinding>& binding, const ImageSlice& depth, const char* reason);
  void prepare_role_image(const std::shared_ptr<ImageResource>& image);
  // Keeps a binding (and through it its images) until the active slot completes.
  void retain_binding_for_frame(const std::shared_ptr<AttachmentBinding>& binding);

  bool create_session(const PresentationTarget* presentation);
  void capture_device_facts(const VkPhysicalDeviceProperties& properties, const VkQueueFamilyProperties& family);
  void initialize_pipeline_cache();
  void create_session_targets();
  void create_session_layouts();
  void create_frame_slots();
  // Waits for the device, then destroys every session object; ends the
  // process when the GPU's completion cannot be proven.
  void destroy_session() noexcept;

  void advance_slot() { active_slot_ = (active_slot_ + 1) % slot_count_; }
  void collect_frame_gpu_timing(FrameContext& slot);
  bool timestamps_usable() const { return timestamp_valid_bits_ > 0 && timestamp_period_ > 0.0f; }
  VkQueryPool create_timestamp_pool(uint32_t queries);
  void run_completion_worker();
  bool sample_render_rate();
  PresentStatus hand_to_presenter(const std::shared_ptr<ImageResource>& image, uint32_t width, uint32_t height,
                                  std::shared_ptr<void> keep_alive);
  void log_presentation_statistics(bool due);
  // The profiler's two timestamps around a frame and the span they give
  // (renderer_profiler_timing.cpp).
  void begin_profiler_timestamps(FrameContext& frame);
  void end_profiler_timestamps(FrameContext& frame);
  void record_profiler_gpu_span(FrameContext& slot);
  // The overlay (renderer_overlay.cpp).
  struct PresentationSample {
    uint32_t draws = 0;
    uint32_t clears = 0;
    bool backbuffer_bound = false;
  };
  void reset_overlay_statistics();
  void collect_overlay_memory(MemoryReadout& out) const;
  void compose_performance_overlay(uint64_t now_ms);
  void draw_overlay_on_backbuffer();
  void log_presentation_sample(PresentStatus status, const PresentationSample& sample);

  // Program creation helpers (renderer_programs.cpp).
  bool session_active() const;
  bool ensure_compiler();
  // Through the disk cache when one is attached; the default limits of the
  // compiler when `limits` is null.
  ShaderCompileResult compile_program_stage(uint32_t stage, const std::string& text,
                                            const ShaderCompileLimits* limits = nullptr) const;
  VkShaderModule create_program_module(const std::vector<uint32_t>& words, VkResult& result);
  void destroy_program_module(VkShaderModule module) noexcept;
  std::shared_ptr<PixelProgram> new_pixel_program(bool log_destroy);
  // Null when the text does not compile; a depth-winner variant names its
  // program family for the error line.
  VkShaderModule compile_variant_module(const std::string& text, const char* winner_family);

  FrameContext& active_frame() { return frames_[active_slot_]; }
  // Whether the active slot's upload storage holds `bytes` more.
  bool upload_room(uint64_t bytes) const;
  const FrameContext& active_frame() const { return frames_[active_slot_]; }

  // 1. Effect hooks.
  // Worker and program effects.
  bool effects_idle(bool worker) const;
  // Whether the active slot holds one more program effect draw of
  // `inline_bytes` within every limit the shader model 2/3 draw applies.
  bool program_effect_slot_fits(uint64_t inline_bytes) const;
  void copy_whole_image(const std::shared_ptr<ImageResource>& source, const std::shared_ptr<ImageResource>& target,
                        VkImageAspectFlags aspect);
  void restore_binding(const std::shared_ptr<AttachmentBinding>& binding);
  EffectDeviceContext effect_device_context() const;
  void complete_effect_slot(FrameContext& slot);
  template <typename Effect>
  void close_effect_slots(Effect& effect, bool FrameContext::*used);
  std::shared_ptr<ProgramEffect> program_effect_;
  // Stage overrides keyed (base program serial, second identity, first
  // identity): the map's order is the order the oldest-key eviction follows.
  std::map<std::array<uint64_t, 3>, std::shared_ptr<ShaderProgram23>> stage_overrides_;
  uint64_t stage_overrides_created_ = 0;
  uint64_t program_effect_splits_ = 0;
  std::shared_ptr<WorkerEffect> worker_effect_;
  std::shared_ptr<WorkerSunCapture> worker_capture_;
  std::shared_ptr<ir::EffectMetadata> worker_effect_metadata_;
  float worker_capture_factors_[3] = {1.0f, 0.95f, 0.85f};
  uint32_t worker_capture_word_ = 0;
  std::shared_ptr<void> effect_shared_;
  uint8_t effect_option_ = 0;

  // 2. Head timers and the state the draw and effect paths share.
  timing::CpuTimer head_timers_[4];
  std::shared_ptr<void> effect_pair_[2];
  std::vector<std::shared_ptr<void>> effect_list_;
  std::map<uint64_t, std::shared_ptr<void>> effect_map_;
  std::shared_ptr<void> frame_retention_owner_;
  std::vector<std::shared_ptr<void>> effect_references_;
  // A queued draw with the slot's texture bindings it was made under and
  // the depth unpacking of its effect scope.
  struct DeferredEffect {
    VkDescriptorSet bound_set = VK_NULL_HANDLE;
    uint32_t texture_mask = 0;
    std::array<std::shared_ptr<ImageResource>, kTextureStages> bound_images;
    std::array<SamplingResidency, kTextureStages> residency;
    DeferredDraw draw;
    uint8_t after_effects = 0;  // queued in the crosshair scope: replayed after the surfaces
    float depth_unpack[2] = {};
    uint8_t depth_unpack_valid = 0;
  };
  std::vector<DeferredEffect> deferred_draws_;
  VkDescriptorSetLayout effect_descriptor_layout_ = VK_NULL_HANDLE;
  VkShaderModule effect_fragment_ = VK_NULL_HANDLE;
  // Temporal histories by render target, least recently used evicted.
  struct GtaoTargetHistory {
    uint64_t color_identity = 0;
    uint64_t depth_identity = 0;
    uint32_t color_mip = 0;
    uint32_t depth_mip = 0;
    std::shared_ptr<effects::GtaoTemporalHistory> history;
    uint64_t last_use = 0;
  };
  std::vector<GtaoTargetHistory> gtao_compositions_;

  // 3. Frame slots.
  std::array<FrameContext, kFrameSlots> frames_;

  // 4. Profiling.
  Profiler* profiler_ = nullptr;
  ProfilerOptions profiling_settings_{};
  uint8_t profiling_settings_installed_ = 0;
  bool frame_timing_enabled_ = false;
  bool rolling_gpu_timing_disabled_ = false;
  bool gpu_timing_capture_requested_ = false;

  // 5. Frame timing ledger.
  timing::Ledger ledger_;

  // 6. Pipeline cache.
  std::shared_ptr<DiskCache> disk_cache_;
  std::string pipeline_cache_key_;  // the device identity's entry
  VkPipelineCache pipeline_cache_ = VK_NULL_HANDLE;
  std::string pipeline_cache_failure_;
  uint64_t pipeline_cache_revision_ = 0;
  uint64_t pipeline_cache_checkpoint_ = 0;  // the revision last stored
  uint64_t pipeline_cache_checkpoint_tick_ = 0;

  // 7. Device timestamps.
  float timestamp_period_ = 0.0f;
  uint32_t timestamp_valid_bits_ = 0;
  bool profiler_timestamps_disabled_ = false;

  // 8. Frame slot selection: one slot without presentation, two with it.
  uint32_t active_slot_ = 0;
  uint32_t slot_count_ = 1;
  bool gtao_frame_flag_ = false;

  // 9. Read-back buffer and the draw-constant stride.
  Buffer readback_;
  uint32_t draw_constant_stride_ = 0;

  // 10. GPU completion worker and occlusion.
  std::thread completion_thread_;
  std::mutex completion_mutex_;
  std::condition_variable completion_wake_;  // the worker: a slot was queued or stop was set
  std::condition_variable completion_done_;  // the renderer: a slot became ready
  std::array<FrameContext*, kFrameSlots> completion_queue_{};
  uint32_t completion_head_ = 0;
  uint32_t completion_queued_ = 0;
  bool completion_stop_ = false;
  std::atomic<bool> completion_failed_{false};
#if VORLA_TEST_SEAMS
  // Replaces the worker's next fence wait.
  std::function<VkResult()> next_fence_wait_for_testing_;
#endif
  uint64_t completions_recorded_ = 0;
  uint64_t completions_coalesced_ = 0;
  uint64_t completion_polls_ = 0;
  uint64_t completion_flush_submissions_ = 0;
  uint64_t completion_retired_markers_ = 0;
  uint64_t completion_peak_batch_markers_ = 0;
  bool precise_occlusion_ = false;
  uint64_t occlusion_begins_ = 0;
  uint64_t occlusion_ends_ = 0;
  uint64_t occlusion_segments_ = 0;
  uint64_t occlusion_pools_ = 0;
  uint64_t occlusion_readbacks_ = 0;
  uint64_t occlusion_results_ = 0;
  uint64_t occlusion_rollovers_ = 0;
  uint64_t occlusion_peak_records_ = 0;
  std::shared_ptr<void> completion_references_[2];
  uint64_t presents_ = 0;

  // 11. Vulkan entry points.
  VulkanDispatch api_;

  // 12. Ambient occlusion settings and composition state.
  GtaoSettings gtao_;
  uint32_t queue_family_ = 0;
  // How long a frame fence may take before the device counts as hung.
  uint64_t fence_timeout_ns_ = 5'000'000'000ull;
  std::shared_ptr<void> gtao_composition_;
  bool effect_replay_ = false;
  float effect_depth_[4] = {};
  bool world_camera_ = false;
  bool world_camera_companion_ = false;
  bool deferral_suspended_ = false;
  bool composed_scene_ = false;
  // The deferred queue's owned bytes; a replay is running; the scope's
  // depth unpacking (mul, add); effect failures that last the session.
  uint32_t effect_queue_bytes_ = 0;
  bool replaying_effects_ = false;
  bool effect_depth_valid_ = false;
  float effect_depth_unpack_[2] = {};
  bool gtao_disabled_ = false;
  bool temporal_disabled_ = false;
  uint64_t gtao_applied_frames_ = 0;
  // The composed scene's visibility and view-depth set, bound as set 1 by
  // surface-AO draws.
  VkDescriptorSet effect_visibility_set_ = VK_NULL_HANDLE;

  // 13. Session objects.
  std::unique_ptr<WsiPresenter> presenter_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkPhysicalDeviceMemoryProperties memory_properties_{};
  PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2_ = nullptr;
  uint64_t heap_usage_[VK_MAX_MEMORY_HEAPS] = {};
  std::map<VkDeviceMemory, MemoryBlock> memory_blocks_;
  bool memory_budget_enabled_ = false;
  bool budget_warning_logged_ = false;
  bool budget_line_logged_ = false;  // the texture-memory line was written once at INFO
  bool discrete_gpu_ = false;
  std::shared_ptr<ImageResource> backbuffer_color_;
  std::shared_ptr<ImageResource> backbuffer_depth_;
  std::shared_ptr<ImageResource> presentation_source_;
  std::shared_ptr<AttachmentBinding> current_binding_;
  std::shared_ptr<NativeReceiverScope> native_receiver_scope_;  // created by the first scope
  // The legacy receiver sidecar's layouts, without and with an auxiliary
  // target, and the fixed receiver pixel programs of the two bindings.
  std::array<VkDescriptorSetLayout, 2> receiver_set_layouts_{};
  std::array<VkPipelineLayout, 2> receiver_pipeline_layouts_{};
  std::array<std::shared_ptr<PixelProgram>, 2> fixed_receiver_programs_;
  bool binding_has_receiver_geometry_ = false;  // set by the draw path
  std::map<std::tuple<int32_t, uint32_t, uint32_t>, VkImageFormatProperties> format_limits_;
  std::map<RenderPassKey, VkRenderPass> render_passes_;  // never evicted
  std::map<AttachmentBindingKey, std::weak_ptr<AttachmentBinding>> bindings_;
  // Receiver images by (depth image id, mip, layer), remembered while alive.
  using ReceiverKey = std::tuple<uint64_t, uint32_t, uint32_t>;
  std::map<ReceiverKey, std::weak_ptr<ImageResource>> geometry_receivers_;
  std::map<ReceiverKey, std::weak_ptr<ImageResource>> authored_receivers_;
  bool native_receiver_enabled_ = false;
  // The scene depth winner pass.
  uint8_t depth_winner_requested_ = 0;
  uint8_t depth_winner_active_ = 0;
  uint8_t depth_winner_complete_ = 0;
  uint64_t depth_winner_frame_ = 0;
  uint32_t depth_domain_ = 0;
  std::shared_ptr<ImageResource> depth_winner_target_;
  std::weak_ptr<ImageResource> depth_winner_paired_image_;
  uint32_t depth_winner_paired_level_ = 0;
  uint32_t depth_winner_paired_layer_ = 0;
  std::shared_ptr<AttachmentBinding> depth_winner_saved_binding_;
  std::shared_ptr<PixelProgram> depth_winner_program_;
  bool depth_winner_program_tried_ = false;
  uint64_t depth_winner_creations_ = 0;
  uint64_t depth_winner_begins_ = 0;
  uint64_t depth_winner_frame_begins_ = 0;
  uint64_t depth_winner_refusals_ = 0;
  uint64_t depth_winner_unpaired_ = 0;

  // 14. Pipelines, layouts, samplers and shader modules.
  VkPipelineLayout layout_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout descriptor_layout_ = VK_NULL_HANDLE;
  std::array<std::shared_ptr<ImageResource>, 5> fallback_images_;
  // What a stage's binding is derived from beside its image: the caller's
  // key and residency, and the session and sampling modes its sampler
  // follows.
  struct StageSource {
    bool has_range = false;
    bool soft_shadow = false;
    bool anisotropy_override = false;
    bool native_max_anisotropy = false;
    uint64_t session = 0;
    SamplerKey key{};
    ImageResidency range{};
  };
  // The source a stage binding of `key` and `range` has now.
  StageSource stage_source(const SamplerKey& key, const ImageResidency* range) const;
  // Whether `source` is that source, compared without making it.
  bool same_stage_source(const StageSource& source, const SamplerKey& key, const ImageResidency* range) const;
  // What bind_textures derived for one stage from the caller's image and
  // its source: the checks passed, the residency record and the sampler.
  // A stage whose inputs did not change since the last binding reuses it.
  struct StageBinding {
    bool valid = false;
    bool fallback = false;  // the caller gave no image; `image` is the fallback
    StageSource source;
    std::shared_ptr<ImageResource> image;  // what the stage samples
    std::shared_ptr<Sampler> sampler;
    SamplingResidency record{};
  };
  // The set of `key` in the slot's texture set cache, or none.
  VkDescriptorSet find_texture_set(FrameContext& frame, const std::array<uint64_t, 2 * kTextureStages>& key);
  FrameContext::RecentTextureSet& recent_texture_set(FrameContext& frame,
                                                     const std::array<uint64_t, 2 * kTextureStages>& key);
  // Derives `stage`'s binding from the caller's inputs, taking a
  // derivation the stage made before from the same inputs when it has one.
  void bind_stage(uint32_t stage, const std::shared_ptr<ImageResource>& image, const SamplerKey& key,
                  const ImageResidency* range);
  std::array<StageBinding, kTextureStages> stage_bindings_;
  uint64_t buffer_serial_ = 1;
  float sampler_lod_bias_limit_ = 0.0f;
  float max_anisotropy_ = 1.0f;
  bool anisotropy_override_ = false;
  bool native_max_anisotropy_ = false;
  uint32_t max_vertex_input_attribute_offset_ = 0;
  uint32_t max_vertex_input_binding_stride_ = 0;
  uint32_t max_vertex_input_bindings_ = 0;
  uint32_t per_stage_textures_ = 0;
  uint32_t per_set_textures_ = 0;
  uint32_t per_stage_resources_ = 0;
  uint32_t max_image_dimension_2d_ = 0;
  uint32_t max_image_dimension_cube_ = 0;
  uint32_t max_framebuffer_width_ = 0;
  uint32_t max_framebuffer_height_ = 0;
  float device_anisotropy_limit_ = 1.0f;
  bool rgba32f_sampling_ = false;
  std::map<uint32_t, bool> format_support_;  // Direct3D format -> supported
  bool bgra_blit_ = false;
  bool non_seamless_cube_map_ = false;
  bool bresenham_lines_ = false;
  bool render_pass_open_ = false;
  uint32_t shader23_uniform_stride_ = 0;  // aligned 5104 bytes
  // Shared shader model 2/3 layouts by receiver output: plain, receiver,
  // receiver with normals.
  std::array<VkDescriptorSetLayout, 3> shader23_set_layouts_{};
  std::array<VkPipelineLayout, 3> shader23_pipeline_layouts_{};
  uint32_t shader23_texture_sets_ = 0;  // alive
  uint64_t shader23_sampling_revision_ = 0;
  uint64_t shader23_sets_made_ = 0;
  uint64_t shader23_slots_rebuilt_ = 0;
  uint64_t shader23_slots_reused_ = 0;
  Pipeline23Cache pipelines23_;
  uint64_t shader23_draw_serial_ = 0;
  Shader23DrawStatistics shader23_statistics_;  // its pipeline totals are the cache's
  uint32_t stride_128_ = 0;
  uint32_t stride_64_ = 0;
  VkShaderModule shaders_[2] = {};  // fixed vertex, fixed fragment
  VkShaderModule authored_receiver_vertex_ = VK_NULL_HANDLE;
  std::unique_ptr<ShaderCompilerOwner> compiler_;
  uint64_t shader_constant_version_ = 0;  // the last version handed out
  uint64_t program_id_ = 1;  // shared by vertex, pixel and shader model 2/3 programs and their inputs
  uint64_t vertex_programs_ = 0;
  uint64_t texture_binding_generation_ = 0;
  bool soft_shadow_sampling_ = false;  // set around program creation, read by samplers
  bool signed_rgba8_sampling_ = false;
  uint32_t max_color_attachments_ = 0;
  uint64_t image_ids_ = 0;  // the last image id given; ids start at 1
  uint64_t framebuffer_ids_ = 0;
  uint64_t image_allocations_ = 0;
  uint64_t image_frees_ = 0;
  bool framebuffer_diagnostics_ = false;
  PerformanceOverlayState overlay_;
  bool presentation_sampled_ = false;
  uint64_t presentation_sample_tick_ = 0;

  // 15. Recycle cache of buffers: the first recycle_cached_count_ slots are used.
  std::array<std::unique_ptr<Buffer>, kRecycleSlots> recycle_slots_;
  uint64_t recycle_hits_ = 0;
  uint64_t recycle_misses_ = 0;
  uint64_t recycle_returns_ = 0;
  uint64_t recycle_evictions_ = 0;
  uint64_t recycle_cached_bytes_ = 0;
  uint64_t recycle_cached_count_ = 0;
  uint64_t buffer_memory_allocations_ = 0;
  uint64_t buffer_memory_frees_ = 0;

  // 16. Frame serial (pre-incremented by each begun frame) and session id.
  uint64_t frame_serial_ = 0;
  uint64_t session_id_ = 0;

  // 17. Draw stage timers and counters.
  timing::CpuTimer conversion_timer_;
  timing::CpuTimer texture_prepare_timer_;
  timing::CpuTimer index_validation_timer_;
  timing::CpuTimer recording_timer_;
  uint64_t program_vertices_ = 0;
  uint64_t program_indices_ = 0;
  uint64_t program_upload_bytes_ = 0;
  uint64_t direct_program_draws_ = 0;
  uint64_t direct_program_indices_ = 0;
  uint64_t index_bounds_hits_ = 0;
  uint64_t index_bounds_misses_ = 0;
  uint64_t index_bounds_scanned_ = 0;
  uint64_t buffer_renames_ = 0;
  uint64_t buffer_no_overwrite_ = 0;
  uint64_t buffer_discard_reuse_ = 0;
  uint64_t buffer_preserved_bytes_ = 0;

  // 18. Renderer CPU timers.
  timing::CpuTimer pipeline_build_timer_;
  timing::CpuTimer submit_timer_;
  timing::CpuTimer fence_wait_timer_;
  timing::CpuTimer draw_timer_;
  timing::CpuTimer buffer_lock_timer_;
  timing::CpuTimer texture_lock_timer_;
  timing::CpuTimer surface_lock_timer_;
  timing::CpuTimer buffer_allocate_timer_;

  // 19. Presentation rates, target and device capabilities.
  RateMeter presenter_admission_rate_;
  RateMeter render_rate_;
  uint64_t last_seen_admissions_ = 0;
  uint64_t last_logged_admissions_ = 0;
  uint32_t target_width_ = 0;
  uint32_t target_height_ = 0;
  bool recording_ = false;
  bool depth_clamp_supported_ = false;
  bool clip_distance_supported_ = false;
  bool independent_blend_supported_ = false;
  bool ready_ = false;
  uint32_t memory_type_first_use_ = 0;

  // 20. The sun passes' renderer state and forward sun's layouts, storages
  // and variants (made on first use).
  std::shared_ptr<SunState> sun_state_;
  std::shared_ptr<SunForwardState> sun_forward_;
  std::shared_ptr<ModelShadowState> model_shadow_;

  // 21. Staging counters.
  uint64_t staging_allocations_ = 0;
  uint64_t staging_reuse_hits_ = 0;
  uint64_t staging_overflow_allocations_ = 0;
  uint64_t staging_reserved_bytes_ = 0;
  Buffer download_buffer_;  // grows to the largest mip read back

  // 22. Sampler cache and texture descriptor counters.
  struct SamplerKeyLess {
    bool operator()(const SamplerKey& a, const SamplerKey& b) const;
  };
  struct SamplerCacheEntry {
    std::shared_ptr<Sampler> sampler;
    std::list<SamplerKey>::iterator recency;
  };
  using SamplerCache = std::map<SamplerKey, SamplerCacheEntry, SamplerKeyLess>;
  SamplerCache samplers_;
  std::list<SamplerKey> sampler_recency_;  // oldest first
  // get_sampler's cache entry of `key`, made when missing.
  SamplerCache::iterator sampler_entry(SamplerKey key);
  // Checks one stage's image against its key and derives its residency
  // record and sampler into `binding`; the sampler's cache entry is the
  // result. Throws std::runtime_error.
  SamplerCache::iterator derive_stage_binding(StageBinding& binding, const std::shared_ptr<ImageResource>& image,
                                              const SamplerKey& key, const ImageResidency* range);
  // Completes `binding` with what was derived for the caller's inputs and
  // marks it valid.
  void settle_stage_binding(StageBinding& binding, std::shared_ptr<ImageResource> sampled,
                            const std::shared_ptr<Sampler>& sampler, const SamplingResidency& record, bool fallback,
                            const StageSource& source);
  // The derivations a stage made before, by what they were made from: from
  // draw to draw a stage cycles over a few textures. An entry names its
  // image by address and identity without holding it, and its sampler by
  // the cache entry, whose hit a reuse counts as get_sampler would; it is
  // void once any sampler has left the cache after it was made.
  struct StageDerivation {
    bool valid = false;
    const ImageResource* image = nullptr;  // none: the white fallback
    uint64_t image_id = 0;
    uint64_t evictions = 0;
    StageSource source;
    SamplingResidency record{};
    SamplerCache::iterator sampler;
  };
  static constexpr size_t kStageDerivations = 16;
  std::array<std::array<StageDerivation, kStageDerivations>, kTextureStages> stage_derivations_{};
  uint64_t sampler_creates_ = 0;
  uint64_t sampler_hits_ = 0;
  uint64_t sampler_evictions_ = 0;
  size_t sampler_cache_peak_ = 0;
  uint64_t descriptor_creates_ = 0;
  uint64_t descriptor_hits_ = 0;
  uint64_t texture_rollovers_ = 0;
  size_t peak_batch_samplers_ = 0;
  size_t peak_batch_descriptors_ = 0;

  // 23. Legacy pipeline cache and draw counters.
  struct PipelineKeyLess {
    bool operator()(const PipelineKey& a, const PipelineKey& b) const;
  };
  std::map<PipelineKey, std::shared_ptr<LegacyPipeline>, PipelineKeyLess> legacy_pipelines_;
  // The last pipeline bind_draw_state found and its key: consecutive draws
  // of one state skip the map. Dropped whenever an entry leaves the map.
  PipelineKey last_pipeline_key_{};
  std::shared_ptr<LegacyPipeline> last_pipeline_;
  // A member rather than a constant so that tests can reach eviction with a
  // few pipelines instead of compiling 129.
  size_t legacy_pipeline_capacity_ = 128;
  uint64_t pipeline_uses_ = 0;
  uint64_t legacy_pipeline_creates_ = 0;
  uint64_t legacy_pipeline_evictions_ = 0;
  uint64_t legacy_cache_peak_ = 0;
  uint64_t legacy_batch_peak_ = 0;
  uint64_t pipeline_binds_ = 0;
  uint64_t pipeline_bind_skips_ = 0;
  uint64_t pipeline_builds_ = 0;
  uint64_t state_changes_ = 0;
  uint64_t state_skips_ = 0;
  uint64_t constant_reuses_ = 0;
  uint64_t constant_uploads_ = 0;
  uint64_t constant_upload_bytes_ = 0;
  uint64_t raw_fvf_draws_ = 0;
  uint64_t raw_fvf_vertex_bytes_ = 0;
  uint64_t raw_fvf_index_bytes_ = 0;
  uint64_t draw_rollovers_ = 0;
  uint64_t depth_winner_clears_ = 0;
  bool receiver_clear_binding_has_geometry_ = false;
};

// Three-way orders (negative, 0, positive) of the renderer's cache keys,
// field by field in declaration order, every field unsigned.
int compare_sampler_keys(const SamplerKey& a, const SamplerKey& b);
int compare_pipeline_keys(const PrimitiveRenderer::PipelineKey& a, const PrimitiveRenderer::PipelineKey& b);
// compare_pipeline_keys(a, b) == 0 without the order: the consecutive draws
// of one state ask it of every draw.
bool same_pipeline_keys(const PrimitiveRenderer::PipelineKey& a, const PrimitiveRenderer::PipelineKey& b);

}  // namespace vorla::vk
