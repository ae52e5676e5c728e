#pragma once
// The effect executor: runs the IR's effect commands on the IR consumer
// thread, keeps the effect contexts that replies name by token, holds back
// retained draws until their sun data exists or another operation needs
// them to have run, and counts what it did.
//
// Every command either completes (status 0), answers that the optional
// work was not done (status 1) or throws; the game's own draws are never
// left out. Once a retained draw has failed, the executor stays failed.

#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include "runtime/effects/executor/effect_sun_operations.h"
#include "runtime/ir/effect_camera.h"
#include "runtime/ir/effect_command.h"
#include "runtime/ir/effect_reply.h"
#include "runtime/vk/execution/effect_consumer.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/execution/resources.h"
#include "runtime/vk/primitive_renderer.h"

namespace vorla::execution {

namespace effectdetail {
struct NativeForwardDraw;
struct NativeForwardBank;
struct EffectDraw;
}  // namespace effectdetail

// Retained draws of one cohort, sharing equal uniforms blocks.
struct NativeForwardCohort {
  static constexpr std::uint32_t kMaxDraws = 1024;
  static constexpr std::uint32_t kByteBudget = 16777216;
  static constexpr std::uint32_t kDrawCharge = 712;
  static constexpr std::uint32_t kBankCharge = 5136;

  NativeForwardCohort();
  ~NativeForwardCohort();
  NativeForwardCohort(const NativeForwardCohort&) = delete;
  NativeForwardCohort& operator=(const NativeForwardCohort&) = delete;

  std::unordered_map<std::uint64_t, std::shared_ptr<const effectdetail::NativeForwardBank>> vertex_banks;
  std::unordered_map<std::uint64_t, std::shared_ptr<const effectdetail::NativeForwardBank>> pixel_banks;
  std::vector<effectdetail::NativeForwardDraw> draws;
  ir::CohortKey key;
  std::uint32_t bytes = 0;
  std::uint64_t accepted = 0;
  std::uint64_t banks_created = 0;
  std::uint64_t banks_reused = 0;
  std::uint64_t refusals = 0;
  std::uint64_t takes = 0;
};

// Refusal codes of add_cohort_draw.
namespace cohort_refusal {
inline constexpr std::uint8_t kKey = 1;
inline constexpr std::uint8_t kOtherKey = 2;
inline constexpr std::uint8_t kUserBytes = 3;
inline constexpr std::uint8_t kUniforms = 4;
inline constexpr std::uint8_t kBindings = 5;
inline constexpr std::uint8_t kBudget = 6;
inline constexpr std::uint8_t kFailure = 7;
}  // namespace cohort_refusal

class EffectExecutor final : public EffectConsumer {
 public:
  using Renderer = vk::PrimitiveRenderer;
  static constexpr std::uint64_t kOwnedBudget = 134217728;
  static constexpr std::size_t kReceiverDiagnosticLimit = 64;

  EffectExecutor(Renderer& renderer, EffectsResources& resources, std::uint64_t session);
  ~EffectExecutor() override;
  EffectExecutor(const EffectExecutor&) = delete;
  EffectExecutor& operator=(const EffectExecutor&) = delete;

  ir::EffectReply consume_effect_command(const ir::EffectCommand& command) override;
  void notify_effects(std::uint8_t phase) override;
  void effects_note_image_upload(const std::shared_ptr<vk::ImageResource>& image) override;
  void effects_note_query(bool open) override;
  void effects_note_reset(std::uint64_t epoch) override;
  bool receiver_draw_capture_check(const ir::Draw& draw) override;
  void shutdown_effects() override;

  // Runs the pending retained draws, lit with `context` when given.
  void flush_retained_draws(const std::shared_ptr<Renderer::SunForwardContext>& context);

  bool failed() const { return failed_; }
  bool closed() const { return closed_; }
  std::uint64_t epoch() const { return epoch_; }
  ir::EffectStatistics statistics() const;

#if VORLA_TEST_SEAMS
  void replace_sun_operations_for_testing(std::unique_ptr<SunOperations> operations) {
    sun_ = std::move(operations);
  }
  void set_next_identity_for_testing(std::uint64_t identity) { next_identity_ = identity; }
#endif

 private:
  template <typename Entry>
  using ContextTable = std::unordered_map<std::uint64_t, std::shared_ptr<Entry>>;
  // A begun receiver: its targets, the surface taken when it began (or
  // last refreshed) with that surface's outputs, and what the scope was
  // opened with.
  struct ReceiverRecord {
    std::shared_ptr<Renderer::NativeReceiverSurface> surface;
    vk::ImageSlice color;
    vk::ImageSlice depth;
    std::shared_ptr<vk::ImageResource> normal;
    std::shared_ptr<vk::ImageResource> auxiliary;
    ir::ReceiverCamera camera;
    ir::EffectMatrix matrix{};
    std::uint64_t provenance_serial = 0;
    std::uint64_t provenance_key = 0;
    std::uint64_t surface_identity = 0;
  };
  // What a receiver diagnostic reads: a receiver's surface, or the live one
  // (no provenance).
  struct ReceiverDiagnosticSnapshot {
    std::shared_ptr<Renderer::NativeReceiverSurface> surface;
    vk::ImageSlice color;
    vk::ImageSlice depth;
    std::shared_ptr<vk::ImageResource> normal;
    std::shared_ptr<vk::ImageResource> auxiliary;
    std::uint64_t surface_identity = 0;
    std::uint64_t provenance_serial = 0;
    std::uint64_t provenance_key = 0;
  };

  ir::EffectReply dispatch_effect_command(const ir::EffectCommand& command);
  ir::EffectContextToken allocate_effect_context_token(std::uint8_t kind);
  bool token_current(const ir::EffectContextToken& token, std::uint8_t kind) const;
  template <typename Entry>
  const std::shared_ptr<Entry>& lookup_effect_context(const ContextTable<Entry>& table,
                                                      const ir::EffectContextToken& token, std::uint8_t kind) const;
  void clear_tables();

  // Commands (effect_executor.cpp).
  ir::EffectReply run(const ir::SceneDepthBoundary& command);
  ir::EffectReply run(const ir::ForwardBarrier& command);
  ir::EffectReply run(const ir::WorkerSunDepth& command);
  ir::EffectReply run(const ir::ReleaseEffectContext& command);
  // Receivers and their diagnostics (effect_receivers.cpp).
  ir::EffectReply run(const ir::ReceiverCommand& command);
  ir::EffectReply run(const ir::ReceiverDiagnostic& command);
  ir::EffectReply begin_receiver(const ir::ReceiverCommand& command);
  ir::EffectReply run_receiver_action(const ir::ReceiverCommand& command, const ir::EffectContextToken& token);
  Renderer::ReceiverAcceptance receiver_acceptance(const ReceiverRecord& record) const;
  bool receiver_record_valid(const ReceiverRecord& record);
  bool collect_receiver_snapshot(const ir::ReceiverDiagnostic& command, ReceiverDiagnosticSnapshot& snapshot);
  // The sun producer, the sun consumer and the diagnostics
  // (effect_diagnostics.cpp).
  ir::EffectReply run(const ir::SunMapPlan& command);
  ir::EffectReply run(const ir::ModelShadowPlan& command);
  ir::EffectReply run(const ir::DepthDiagnostic& command);
  ir::EffectReply run(const ir::SunConsumer& command);
  ir::EffectReply run_scene_depth_inspection(const ir::SceneDepthBoundary& command);
  std::vector<Renderer::DepthDiagnosticBatch> resolve_depth_batches(const std::vector<ir::DepthBatch>& batches);
  // Forward, retained and program effect draws (effect_draws.cpp).
  ir::EffectReply run(const ir::ForwardConsumer& command);
  ir::EffectReply run(const ir::ForwardCohort& command);
  ir::EffectReply run(const ir::ForwardFlush& command);
  ir::EffectReply run(const ir::ModelCohort& command);
  ir::EffectReply run(const ir::ProgramEffectDraw& command);
  effectdetail::EffectDraw prepare_effect_draw(const ir::OwnedCommand& owned);
  bool add_cohort_draw(NativeForwardCohort& cohort, const ir::CohortKey& key, effectdetail::EffectDraw& draw,
                       std::uint8_t* code);
  std::vector<effectdetail::NativeForwardDraw> take_cohort_draws(NativeForwardCohort& cohort);
  void run_retained_draw(effectdetail::NativeForwardDraw& draw,
                         const std::shared_ptr<Renderer::SunForwardContext>& context);
  void retain_effect_draw_owners(std::array<NativeStorageLease, ir::kVertexStreamCount + 1>& leases);
  // Whether the forward context's sun maps are the ones the key names.
  bool lit_by(const Renderer::SunForwardContext& context, const ir::CohortKey& key);
  void mark_effects_failed();
  void destroy_model_bank();

  Renderer& renderer_;
  EffectsResources& resources_;
  std::unique_ptr<SunOperations> sun_;
  std::uint64_t session_ = 0;
  std::uint64_t epoch_ = 1;
  std::uint64_t next_identity_ = 1;
  bool closed_ = false;
  bool failed_ = false;
  bool occlusion_query_open_ = false;

  ContextTable<ReceiverRecord> receivers_;
  ContextTable<Renderer::SunMapContext> sun_maps_;
  ContextTable<Renderer::SunForwardContext> forward_sun_;
  ContextTable<Renderer::NativeModelShadowContext> model_shadows_;
  ContextTable<ReceiverDiagnosticSnapshot> receiver_diagnostics_;
  ir::EffectContextToken current_receiver_;

  NativeForwardCohort forward_bank_;
  NativeForwardCohort model_bank_;
  std::shared_ptr<std::vector<effectdetail::NativeForwardDraw>> pending_;
  bool model_cohort_valid_ = true;
  ir::CohortKey model_key_;

  Shader23BindingCache sampled_;

  std::uint64_t executed_ = 0;
  std::uint64_t executed_forward_sun_ = 0;
  std::uint64_t forward_sun_refused_ = 0;
  std::uint64_t native_flushes_ = 0;
};

}  // namespace vorla::execution
