/*
 * Runs effect commands for one session: consume_effect_command turns away commands once closed or
 * failed, validates the plan, dispatches it by payload type and stamps the reply with the
 * counters. Contexts live in tables keyed by a token's identity, and a token counts only while its
 * session and epoch match the executor's. Retained draws wait in a bank until something flushes
 * them; here that is a barrier, a phase notice, a query, a reset, shutdown or an upload to an
 * image in use. A reset also empties banks and tables and takes a new epoch, so older tokens go
 * stale.
 */
#include "runtime/effects/executor/effect_executor.h"

#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "runtime/core/log.h"
#include "runtime/effects/executor/effect_draw_records.h"
#include "runtime/ir/effect_rules.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::execution {

// The renderer and resources are held by reference and must outlive the executor, because
// destruction still runs the shutdown flush.
EffectExecutor::EffectExecutor(Renderer& renderer, EffectsResources& resources, std::uint64_t session)
    : renderer_(renderer), resources_(resources), sun_(renderer_sun_operations(renderer)), session_(session) {}

EffectExecutor::~EffectExecutor() {
  shutdown_effects();
  sampled_ = Shader23BindingCache{};
  // Null here if mark_effects_failed has already handed the draws to the renderer.
  pending_.reset();
}

std::unique_ptr<EffectConsumer> create_effect_executor(vk::PrimitiveRenderer& renderer, Resources& resources,
                                                       std::uint64_t session) {
  return std::make_unique<EffectExecutor>(renderer, resources, session);
}

ir::EffectReply EffectExecutor::consume_effect_command(const ir::EffectCommand& command) {
  if (closed_ || failed_) throw std::runtime_error("Effect consumer is closed/failed");
  // Validation comes before dispatch, so a rejected plan has changed no executor state.
  const ir::CommandVerdict verdict =
      ir::validate_owned_effect_plan(command, ir::EffectValidationContext{session_, epoch_, kOwnedBudget});
  if (!verdict.accepted()) throw std::runtime_error(std::string(verdict.message));
  ir::EffectReply reply = dispatch_effect_command(command);
  // Taken after dispatch, so the numbers include this command's own work.
  reply.statistics = statistics();
  return reply;
}

ir::EffectReply EffectExecutor::dispatch_effect_command(const ir::EffectCommand& command) {
  if (command.payload.valueless_by_exception()) throw std::bad_variant_access();
  return std::visit(
      [this, &command](const auto& payload) -> ir::EffectReply {
        using Payload = std::decay_t<decltype(payload)>;
        // This must be if constexpr, since other payload types need not have an action member.
        // Only the inspect action is diverted; the other scene depth actions go on to run().
        if constexpr (std::is_same_v<Payload, ir::SceneDepthBoundary>) {
          if (payload.action == ir::kSceneDepthInspect) return run_scene_depth_inspection(payload);
        }
        return run(payload);
      },
      command.payload);
}

ir::EffectStatistics EffectExecutor::statistics() const {
  ir::EffectStatistics statistics;
  statistics.forward_draws_banked = forward_bank_.accepted;
  statistics.draws_executed = executed_;
  statistics.draws_executed_forward_sun = executed_forward_sun_;
  statistics.forward_sun_refused = forward_sun_refused_;
  statistics.native_flushes = native_flushes_;
  statistics.pending_retained_draws = forward_bank_.draws.size();
  statistics.forward_bank_bytes = forward_bank_.bytes;
  return statistics;
}

ir::EffectContextToken EffectExecutor::allocate_effect_context_token(std::uint8_t kind) {
  // Zero and the largest 64-bit value are never handed out. With the counter at 2^64-2 that
  // identity is still issued, the counter moves to 2^64-1, and the next call throws instead of
  // wrapping round to identities already used.
  if (next_identity_ == 0 || next_identity_ == ~std::uint64_t{0}) {
    throw std::runtime_error("Effect context identity exhausted");
  }
  return {session_, next_identity_++, epoch_, kind};
}

// Says whether the token could name a live context, without looking in a table; a released
// context's token still passes until the epoch changes.
bool EffectExecutor::token_current(const ir::EffectContextToken& token, std::uint8_t kind) const {
  return ir::is_complete(token) && token.kind <= ir::kLargestEffectContextKind && token.kind == kind &&
         token.session == session_ && token.epoch == epoch_;
}

template <typename Entry>
const std::shared_ptr<Entry>& EffectExecutor::lookup_effect_context(const ContextTable<Entry>& table,
                                                                   const ir::EffectContextToken& token,
                                                                   std::uint8_t kind) const {
  // Throws where run_receiver_action would answer "not done" for a missing entry. The returned
  // reference points into the table and lasts only until that entry is erased, so a caller that
  // may release the context needs its own shared_ptr copy.
  if (!token_current(token, kind)) throw std::runtime_error("Foreign/stale effect context");
  const auto found = table.find(token.identity);
  if (found == table.end() || !found->second) throw std::runtime_error("Effect context no longer retained");
  return found->second;
}

// The template body is visible only in this source file, so each entry type looked up from another
// one needs an instantiation here or the link fails.
template const std::shared_ptr<vk::PrimitiveRenderer::SunMapContext>& EffectExecutor::lookup_effect_context(
    const ContextTable<vk::PrimitiveRenderer::SunMapContext>&, const ir::EffectContextToken&, std::uint8_t) const;
template const std::shared_ptr<vk::PrimitiveRenderer::SunForwardContext>& EffectExecutor::lookup_effect_context(
    const ContextTable<vk::PrimitiveRenderer::SunForwardContext>&, const ir::EffectContextToken&,
    std::uint8_t) const;
template const std::shared_ptr<vk::PrimitiveRenderer::NativeModelShadowContext>&
EffectExecutor::lookup_effect_context(const ContextTable<vk::PrimitiveRenderer::NativeModelShadowContext>&,
                                      const ir::EffectContextToken&, std::uint8_t) const;
template const std::shared_ptr<EffectExecutor::ReceiverRecord>& EffectExecutor::lookup_effect_context(
    const ContextTable<ReceiverRecord>&, const ir::EffectContextToken&, std::uint8_t) const;

ir::EffectReply EffectExecutor::run(const ir::ReleaseEffectContext& command) {
  ir::EffectReply reply;
  const ir::EffectContextToken& token = command.context;
  // Passing the token's own kind makes the kind comparison trivially true; what remains is
  // completeness, kind range, session and epoch.
  if (!token_current(token, token.kind)) {
    // A receiver diagnostic may already be gone after a reset.
    if (token.kind == ir::kEffectContextReceiverDiagnostic) return reply;
    throw std::invalid_argument("Foreign/stale released effect context");
  }
  switch (token.kind) {
    case ir::kEffectContextReceiver:
      receivers_.erase(token.identity);
      // Clearing the current receiver with its entry keeps current_receiver_ from naming a context
      // that is gone.
      if (token == current_receiver_) current_receiver_ = {};
      break;
    case ir::kEffectContextSunMaps:
      sun_maps_.erase(token.identity);
      break;
    case ir::kEffectContextForwardSun:
      forward_sun_.erase(token.identity);
      break;
    case ir::kEffectContextModelShadow:
      model_shadows_.erase(token.identity);
      break;
    default:
      // Only this table reports a missing entry as not done; the cases above answer done even when
      // nothing was erased.
      if (receiver_diagnostics_.erase(token.identity) == 0) return reply;
      break;
  }
  reply.status = ir::kEffectDone;
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::SceneDepthBoundary& command) {
  ir::EffectReply reply;
  switch (command.action) {
    case ir::kSceneDepthBegin:
      // The outcome travels in result, while the status is done whether or not the renderer began.
      reply.result = renderer_.begin_scene_depth_winner(command.frame) ? 1 : 0;
      break;
    case ir::kSceneDepthEnd:
      renderer_.end_scene_depth_winner();
      break;
    default:
      renderer_.set_scene_depth_mode(command.mode);
      break;
  }
  reply.status = ir::kEffectDone;
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::ForwardBarrier&) {
  // A null context means the pending draws run without forward sun lighting.
  flush_retained_draws(nullptr);
  ir::EffectReply reply;
  reply.status = ir::kEffectDone;
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::WorkerSunDepth& command) {
  // The metadata is set before the snapshot that follows it; a failed snapshot gives result 0 with
  // status done.
  renderer_.set_worker_effect_metadata(command.metadata);
  ir::EffectReply reply;
  reply.result = renderer_.snapshot_worker_sun_depth(command.frame) ? 1 : 0;
  reply.status = ir::kEffectDone;
  return reply;
}

void EffectExecutor::notify_effects(std::uint8_t) { flush_retained_draws(nullptr); }

void EffectExecutor::effects_note_image_upload(const std::shared_ptr<vk::ImageResource>& image) {
  if (!image || forward_bank_.draws.empty()) return;
  bool touched = false;
  // An upload matters only if the image is an attachment of the current binding or a texture of a
  // retained draw. Any other upload leaves the bank waiting.
  if (const std::shared_ptr<vk::AttachmentBinding>& binding = renderer_.current_binding()) {
    touched = binding->color.image == image || binding->depth.image == image;
  }
  for (const effectdetail::NativeForwardDraw& draw : forward_bank_.draws) {
    if (touched) break;
    if (!draw.bindings.textures) continue;
    for (const std::shared_ptr<vk::ImageResource>& bound : draw.bindings.textures->images) {
      touched = touched || bound == image;
    }
  }
  if (touched) flush_retained_draws(nullptr);
}

void EffectExecutor::effects_note_query(bool open) {
  // Flushing before the flag changes keeps draws banked outside a query from running inside it,
  // and the reverse.
  flush_retained_draws(nullptr);
  occlusion_query_open_ = open;
}

void EffectExecutor::effects_note_reset(std::uint64_t epoch) {
  // The flush must precede the clearing and the epoch change, while the contexts and bindings of
  // the old epoch still exist. next_identity_ is not restarted, so identities do not repeat across
  // epochs.
  flush_retained_draws(nullptr);
  destroy_model_bank();
  model_cohort_valid_ = true;
  model_key_ = {};
  clear_tables();
  occlusion_query_open_ = false;
  epoch_ = epoch;
  sampled_ = Shader23BindingCache{};
}

// The taken draws are discarded with the returned vector.
void EffectExecutor::destroy_model_bank() { take_cohort_draws(model_bank_); }

void EffectExecutor::clear_tables() {
  receivers_.clear();
  receiver_diagnostics_.clear();
  sun_maps_.clear();
  forward_sun_.clear();
  model_shadows_.clear();
  current_receiver_ = {};
}

void EffectExecutor::shutdown_effects() {
  if (closed_) return;
  // Set before the flush so a repeated call, such as the destructor's after an explicit shutdown,
  // returns at once. The flush's exceptions stop here because the destructor must not throw.
  closed_ = true;
  try {
    flush_retained_draws(nullptr);
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "IR effects shutdown: %s", error.what());
  } catch (...) {
    log_message(LogLevel::Error, "IR effects shutdown failed");
  }
  // The banks and tables are emptied whatever the flush did.
  destroy_model_bank();
  clear_tables();
}

void EffectExecutor::mark_effects_failed() {
  failed_ = true;
  // The GPU may still read what the failed draws bound: their owners stay
  // with the renderer until it is destroyed.
  renderer_.adopt_frame_retention(std::move(pending_));
}

}  // namespace vorla::execution

namespace vorla::vk {

void PrimitiveRenderer::adopt_frame_retention(std::shared_ptr<void> owner) {
  // The first owner is kept; replacing it would release what it holds while the GPU may still be
  // reading it.
  if (!frame_retention_owner_) frame_retention_owner_ = std::move(owner);
}

}  // namespace vorla::vk
