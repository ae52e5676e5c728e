#pragma once
// The Vulkan implementation of the IR back end: it owns the primitive
// renderer, the registry of native resources and the attachment budget, and
// turns each IR operation into renderer and registry calls and a reply. All
// of it runs on the IR consumer thread (or the game thread in Inline mode).

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "runtime/ir/operation.h"
#include "runtime/ir/reply.h"
#include "runtime/ir/stream/backend.h"
#include "runtime/vk/execution/attachment_budget.h"
#include "runtime/vk/execution/effect_consumer.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/execution/timing_events.h"
#include "runtime/vk/image_resource.h"
#include "runtime/vk/present_status.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

// Reply statuses of the back end beyond the IR's named ones.
inline constexpr std::uint8_t kReplyQueryPending = 1;
inline constexpr std::uint8_t kReplyPresentNotReady = 2;
inline constexpr std::uint8_t kReplyNotCreated = 5;
inline constexpr std::uint8_t kReplyDeviceLost = 6;
inline constexpr std::uint8_t kReplySwapchainRebuild = 7;
inline constexpr std::uint8_t kReplySurfaceLost = 8;
inline constexpr std::uint8_t kReplyFailed = 10;

// Throws std::invalid_argument unless [offset, offset + count) lies in
// `size`; returns the bytes from offset to the end.
std::uint64_t check_byte_range(std::uint64_t offset, std::uint64_t count, std::uint64_t size);
// Throws std::invalid_argument unless the rectangle lies in the slice's level.
void check_image_region(const vk::ImageSlice& slice, std::uint32_t x, std::uint32_t y, std::uint32_t width,
                        std::uint32_t height);
// The identity a write produces: the requested one, or the next revision.
NativeResourceIdentity next_resource_revision(const NativeResourceIdentity& current,
                                              const NativeResourceIdentity& requested);

// The reply status of a presentation outcome.
std::uint8_t present_reply_status(PresentStatus status);

class VulkanBackend final : public Backend, public vk::ImageAllocationBudget {
 public:
  static constexpr std::size_t kTrackedAttachments = 128;
  static constexpr std::size_t kRetirementSweep = Resources::kEntryCap;

  explicit VulkanBackend(std::shared_ptr<BackendHost> host);
  ~VulkanBackend() override;
  VulkanBackend(const VulkanBackend&) = delete;
  VulkanBackend& operator=(const VulkanBackend&) = delete;

  void execute(ir::Operation& operation, const std::shared_ptr<ResourceLease>* retained, std::size_t retained_count,
               ir::Reply& reply) override;
  void configure_profiling(Profiler* profiler) override;
  std::shared_ptr<const DiagnosticsSnapshot> observe_resource(const ir::ResourceRef& resource) override;
  void record_timing_event(std::span<const std::uint8_t> event) override;
  void close() override;

  // Charges an attachment image; empty when the budget refuses it, after a
  // pressure retirement where one could make room.
  std::shared_ptr<void> charge(std::uint64_t bytes) override;

  // Publishes a written resource's successor revision (see timing_events.h).
  void advance_resource_version(NativeResourceRecord record, const NativeResourceIdentity& successor,
                                SourceLifetimes lifetimes, bool discard_allowed);

  vk::PrimitiveRenderer& renderer() { return renderer_; }
  Resources& resources() { return resources_; }
  AttachmentBudget::State& budget() { return *budget_; }
  bool initialized() const { return initialized_; }
  bool closed() const { return closed_; }
#if VORLA_TEST_SEAMS
  EffectConsumer* effects_for_testing() { return effects_.get(); }
#endif
  // Starts tracking an attachment image; throws when 128 are live.
  void track_attachment(const std::shared_ptr<vk::ImageResource>& image);

 private:
  void dispatch_ir_operation(ir::Operation& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void execute_initialize(const ir::Initialize& operation, ir::Reply& reply);
  void execute_configure(const ir::ExecutionPolicy& policy);
  void install_effect_objects();
  void execute_present(const ir::Present& operation, ir::Reply& reply);
  void execute_inspect(const ir::Inspect& operation, ir::Reply& reply);
  void execute_create_buffer(const ir::CreateBuffer& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void execute_create_program(const ir::CreateProgram& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void execute_create_input_layout(const ir::CreateInputLayout& operation, SourceLifetimes lifetimes,
                                   ir::Reply& reply);
  void execute_create_image(const ir::CreateImage& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void select_backend_attachments(const ir::AttachmentTargets& targets, bool forced);
  bool ensure_recording();
  void remember_backbuffer();
  void execute_reset(const ir::Reset& operation, ir::Reply& reply);
  // True when the presentation goes to the host `token` names: the kept
  // one, or another registered host the presenter moved to.
  bool present_to(const ir::PresentationHostToken& token);
  // Image operations (image_operations.cpp).
  vk::ImageSlice resolve_image_slice(const NativeResourceIdentity& identity, std::uint32_t level,
                                     std::uint32_t layer);
  NativeResourceIdentity advance_written(const NativeResourceIdentity& target, const NativeResourceIdentity& requested,
                                         NativeResourceRecord record, SourceLifetimes lifetimes, bool discard_allowed);
  void execute_clear(const ir::Clear& operation);
  void execute_transfer(const ir::Transfer& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void execute_upload_buffer(const ir::UploadBuffer& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void execute_upload_image(const ir::UploadImage& operation, SourceLifetimes lifetimes, ir::Reply& reply);
  void execute_readback(const ir::Readback& operation, ir::Reply& reply);
  void execute_display_readback(const ir::Readback& operation, ir::Reply& reply);
  vk::ImagePixels read_back_resolved_backbuffer(const vk::ImageSlice& backbuffer);
  // The game window's monitor, scaled to width x height, alpha 255
  // (display_readback.cpp); false when it cannot be captured.
  bool display_readback(std::uint32_t width, std::uint32_t height, std::uint8_t* destination, std::size_t byte_count);
  void execute_recording(const ir::Recording& operation, ir::Reply& reply);
  void execute_effect_scope(const ir::EffectScope& operation, ir::Reply& reply);
  void execute_effect(const ir::Effect& operation, ir::Reply& reply);
  // Lets the effect executor run the draws it holds back first.
  void notify_effects(std::uint8_t phase);
  ir::Capabilities capabilities() const;
  ir::RuntimeSnapshot runtime_snapshot();
  void compact_attachment_tracking();
  // The created-resource reply of a record, in the IR's terms.
  static ir::ResourceInfo created_resource(const NativeResourceRecord& record);

  std::shared_ptr<BackendHost> host_;
  vk::PrimitiveRenderer renderer_;
  Resources resources_{renderer_};
  // Made by IR initialization; holds images until the back end closes.
  std::unique_ptr<NativeExecutor> native_;
  std::unique_ptr<EffectConsumer> effects_;
  std::shared_ptr<AttachmentBudget::State> budget_ = std::make_shared<AttachmentBudget::State>();
  std::array<std::weak_ptr<vk::ImageResource>, kTrackedAttachments> tracked_;
  std::uint32_t tracked_count_ = 0;
  bool pressure_failed_ = false;
  ir::PresentationPolicy presentation_;
  std::uint64_t session_ = 0;
  std::uint64_t device_epoch_ = 1;
  // The targets of the last draw that found them bound, with the registry
  // revision and the binding it found: while neither changed, the same
  // targets resolve to what is bound.
  struct BoundTargets {
    ir::AttachmentTargets targets;
    std::uint64_t registry_revision = 0;
    std::weak_ptr<vk::AttachmentBinding> binding;
    bool valid = false;
  } bound_targets_;
  std::shared_ptr<vk::ImageResource> backbuffer_color_;
  std::shared_ptr<vk::ImageResource> backbuffer_depth_;
  Profiler* profiler_ = nullptr;
  bool initialized_ = false;
  bool closed_ = false;
};

// The factory the IR session calls on its consumer thread.
std::unique_ptr<Backend> create_vulkan_backend(std::shared_ptr<BackendHost> host);

}  // namespace vorla::execution
