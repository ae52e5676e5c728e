// The game draws effect commands carry: their preparation, the two cohort
// banks of retained draws, the flush that runs them (lit with forward sun
// when their sun maps are there, natively otherwise) and the forward and
// program effect handlers.

#include <cstring>
#include <stdexcept>
#include <utility>

#include "runtime/effects/executor/effect_draw_records.h"
#include "runtime/effects/executor/effect_executor.h"
#include "runtime/vk/state_conversion.h"

namespace vorla::execution {
namespace {

using effectdetail::DrawBindings;
using effectdetail::EffectDraw;
using effectdetail::NativeForwardBank;
using effectdetail::NativeForwardDraw;

constexpr std::uint8_t kModernFamily = 4;
// These two index draw.parameters in prepare_effect_draw: slot 1 holds the block for the vertex
// uniforms, slot 2 the one for the pixel uniforms.
constexpr std::uint32_t kVertexBlock = 1;
constexpr std::uint32_t kPixelBlock = 2;
constexpr std::uint8_t kUniformsSchema = 4;

// The parameter blocks carry no key of their own: equal bytes are the same
// uniforms, so a block's key is its 64-bit FNV-1a digest, never 0 (key 0
// has no shader-constant version).
std::uint64_t block_key(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (const std::uint8_t byte : bytes) {
    hash ^= byte;
    // The byte is mixed in before the multiply, which is the FNV-1a order. The product wraps
    // modulo 2^64, as unsigned arithmetic does, and an empty span returns the starting value.
    hash *= 0x100000001B3ull;
  }
  return hash != 0 ? hash : 1;
}

// Copies a parameter block into the uniforms struct once its schema, version, size and payload
// pointer have all been checked. A mismatch throws before out is touched.
void admit_effect_uniforms(const ir::ParameterBlock& block, vk::shader::ShaderUniforms23& out) {
  // The payload is copied as raw bytes, so the struct's size is part of the format. A changed
  // layout size stops the build here instead of making each block fail the size test at run time.
  static_assert(sizeof(vk::shader::ShaderUniforms23) == 5104);
  if (block.schema != kUniformsSchema || block.schema_version != 1 || block.payload_bytes != sizeof(out) ||
      block.payload == nullptr) {
    throw std::runtime_error("Effect parameter schema/size mismatch");
  }
  std::memcpy(&out, block.payload, sizeof(out));
}

// A view, not a copy: it covers the whole struct, all 5104 bytes, and is valid only while the
// block lives.
std::span<const std::uint8_t> bytes_of(const vk::shader::ShaderUniforms23& block) {
  return {reinterpret_cast<const std::uint8_t*>(&block), sizeof(block)};
}

bool holds_draws(const NativeForwardCohort& cohort) { return !cohort.draws.empty(); }

bool any_lease(const effectdetail::DrawLeases& leases) {
  for (const NativeStorageLease& lease : leases) {
    if (lease) return true;
  }
  return false;
}

}  // namespace

namespace effectdetail {

// The request points at the geometry, the state and both uniforms blocks instead of copying them,
// so the bindings and the blocks must outlive it. The pixel bytes are a parameter because a
// retained draw reads them from its bank and a fresh one from its command.
vk::Shader23DrawRequest shader23_request(const DrawBindings& bindings, const vk::shader::ShaderUniforms23& vertex,
                                         const vk::shader::ShaderUniforms23& pixel,
                                         std::span<const std::uint8_t> extra_pixel) {
  vk::Shader23DrawRequest request;
  request.vertex_bytes = bindings.user_vertices;
  request.geometry = &bindings.geometry;
  request.program = bindings.program;
  request.vertex_uniforms = &vertex;
  request.pixel_uniforms = &pixel;
  request.viewport = bindings.viewport;
  request.state = &bindings.state;
  request.textures = bindings.textures;
  request.index_bytes = bindings.user_indices;
  request.pixel_data = extra_pixel;
  request.vertex_version = bindings.vertex_version;
  request.pixel_version = bindings.pixel_version;
  return request;
}

}  // namespace effectdetail

NativeForwardCohort::NativeForwardCohort() = default;
NativeForwardCohort::~NativeForwardCohort() = default;

// Turns an owned command into a draw that can be recorded at once or moved into a cohort: it
// resolves the program, input layout, streams and index buffer, copies the uniforms and looks up
// their versions. Whatever can't be resolved throws, so a returned draw is complete, though its
// constant versions may be 0.
effectdetail::EffectDraw EffectExecutor::prepare_effect_draw(const ir::OwnedCommand& owned) {
  const ir::Draw* operation = std::get_if<ir::Draw>(&owned.operation);
  if (operation == nullptr) throw std::bad_variant_access();
  EffectDraw prepared;
  // The storage is kept alive with the draw because the user bytes and the extra pixel bytes are
  // spans into it. Dropping this owner would leave them dangling.
  prepared.owner = owned.storage;
  prepared.draw = *operation;
  const NativeDraw draw = read_native_draw(prepared.draw);
  if (draw.family != kModernFamily) throw std::runtime_error("Effect draw geometry family mismatch");
  DrawBindings& bindings = prepared.bindings;
  bindings.program = resources_.linked_program(draw.linked_program);
  if (!bindings.program) throw std::runtime_error("Effect program version unavailable");
  vk::PrimitiveRenderer::ShaderGeometry23& geometry = bindings.geometry;
  if (!ir::is_empty(draw.input_layout)) geometry.input = resources_.input_layout(draw.input_layout);
  if (!geometry.input) throw std::runtime_error("Effect input version unavailable");

  const UserBytes user = take_user_bytes(draw, true);
  geometry.count = draw.count;
  geometry.index_format = index_format_code(draw.index_format);
  // With user vertices the draw starts at the beginning of the span taken above, so both the first
  // element and the stream offsets below are 0.
  geometry.first = user.user_vertices ? 0 : geometry_first(draw);
  geometry.base_vertex = static_cast<std::uint32_t>(signed_base_vertex(draw.base_vertex));
  geometry.primitive_type = vk::convert_semantic_topology(draw.topology);
  bindings.user_vertices = user.vertices;
  bindings.user_indices = user.indices;
  for (std::uint32_t i = 0; i < ir::kVertexStreamCount; ++i) {
    // Bit i of the mask selects stream i: a mask of 5 (binary 101) sets up streams 0 and 2 and
    // leaves the others without buffer or lease.
    if ((draw.stream_mask & (1u << i)) == 0) continue;
    const NativeStream& stream = draw.streams[i];
    // The geometry takes 32-bit offsets. An offset of 4294967296 would be cut to 0 by the cast
    // below, so anything with a high word is rejected first.
    if ((stream.byte_offset >> 32) != 0) throw std::runtime_error("Effect stream offset outside native contract");
    geometry.streams[i].stride = stream.stride;
    geometry.streams[i].offset = user.user_vertices ? 0 : static_cast<std::uint32_t>(stream.byte_offset);
    // A stream without an identity, or one fed from user bytes, keeps its stride but gets no
    // resident buffer. add_cohort_draw skips such streams when it looks for leases.
    if (ir::is_empty(stream.identity) || stream.user_byte_count != 0) continue;
    geometry.streams[i].buffer = resources_.resident_buffer(stream.identity);
    // Buffer and lease are taken as a pair. The lease stays in the bindings until the draw is
    // recorded and then goes to the renderer through retain_effect_draw_owners.
    bindings.leases[i] = resources_.resident_storage_lease(stream.identity);
    if (!geometry.streams[i].buffer || !bindings.leases[i]) {
      throw std::runtime_error("Effect resident stream owner unavailable");
    }
    // The draw's checked windows hold only against the extent they name.
    if (stream.logical_extent != geometry.streams[i].buffer->logical_bytes) {
      throw std::runtime_error("Effect resident stream extent mismatch");
    }
  }
  if (draw.index_format != 0 && draw.index.user_byte_count == 0 && !ir::is_empty(draw.index.identity)) {
    geometry.index_buffer = resources_.resident_buffer(draw.index.identity);
    // The index lease sits in the last slot, after one slot for each vertex stream, so index i
    // stays the stream number for the others.
    bindings.leases[ir::kVertexStreamCount] = resources_.resident_storage_lease(draw.index.identity);
    if (!geometry.index_buffer || !bindings.leases[ir::kVertexStreamCount]) {
      throw std::runtime_error("Effect index owner unavailable");
    }
    if (draw.index.logical_extent != geometry.index_buffer->logical_bytes) {
      throw std::runtime_error("Effect resident index extent mismatch");
    }
  }

  admit_effect_uniforms(*draw.parameters[kVertexBlock], prepared.vertex_uniforms);
  admit_effect_uniforms(*draw.parameters[kPixelBlock], prepared.pixel_uniforms);
  bindings.extra_pixel = {draw.pixel_data, draw.pixel_data_bytes};
  const std::uint64_t vertex_key = block_key(bytes_of(prepared.vertex_uniforms));
  const std::uint64_t pixel_key =
      block_key(bindings.extra_pixel.empty() ? bytes_of(prepared.pixel_uniforms) : bindings.extra_pixel);
  // The content keys are exchanged for constant versions within the current epoch. The versions,
  // not the keys, are what add_cohort_draw uses to find a bank that can be shared.
  const ConstantVersions versions = resources_.lookup_pair(epoch_, vertex_key, pixel_key);
  bindings.vertex_version = versions.first;
  bindings.pixel_version = versions.second;

  bindings.state = vk::convert_semantic_draw_state(draw.render, draw.fixed);
  bindings.viewport = draw.viewport;
  bindings.textures = bind_shader23_textures(renderer_, resources_, draw.slots, draw.texture_mask, sampled_,
                                             "Effect sampled-set allocation failed");
  prepared.receiver_camera = receiver_camera_parameter(prepared.draw) != nullptr;
  return prepared;
}

// Tries to move a prepared draw into a cohort. All the checks come before the first change, so a
// refusal leaves the retained draws, key and byte count as they were and the caller still owns a
// usable draw. On success the draw's bindings have been moved out. The reason is written only if
// code is not null.
bool EffectExecutor::add_cohort_draw(NativeForwardCohort& cohort, const ir::CohortKey& key, EffectDraw& draw,
                                     std::uint8_t* code) {
  const auto refuse = [&cohort, code](std::uint8_t reason) {
    ++cohort.refusals;
    if (code != nullptr) *code = reason;
    return false;
  };
  for (const std::uint64_t word : key.words) {
    if (word == 0) return refuse(cohort_refusal::kKey);
  }
  // The key binds only while the cohort holds draws. An empty cohort takes on the key of the next
  // draw it accepts.
  if (holds_draws(cohort) && !(cohort.key == key)) return refuse(cohort_refusal::kOtherKey);
  DrawBindings& bindings = draw.bindings;
  if (!bindings.user_vertices.empty() || !bindings.user_indices.empty()) return refuse(cohort_refusal::kUserBytes);
  if (bindings.vertex_version == 0 || bindings.pixel_version == 0) return refuse(cohort_refusal::kUniforms);
  bool streams = false;
  for (std::uint32_t i = 0; i < ir::kVertexStreamCount; ++i) {
    // Only streams with a buffer need a lease, but at least one such stream must exist: a draw
    // with no resident stream at all is refused below.
    if (!bindings.geometry.streams[i].buffer) continue;
    if (!bindings.leases[i]) return refuse(cohort_refusal::kBindings);
    streams = true;
  }
  const bool indexed = bindings.geometry.index_format != 0;
  if (!streams || bindings.geometry.count == 0 || !bindings.program ||
      (indexed && !bindings.leases[ir::kVertexStreamCount])) {
    return refuse(cohort_refusal::kBindings);
  }
  const bool new_vertex = cohort.vertex_banks.count(bindings.vertex_version) == 0;
  const bool new_pixel = cohort.pixel_banks.count(bindings.pixel_version) == 0;
  // A draw pays for itself plus any bank it brings. With a known vertex version and a new pixel
  // version carrying 64 extra bytes, the cost is kDrawCharge + kBankCharge + 64; with both
  // versions known it is kDrawCharge alone.
  std::uint64_t cost = NativeForwardCohort::kDrawCharge;
  if (new_vertex) cost += NativeForwardCohort::kBankCharge;
  if (new_pixel) cost += NativeForwardCohort::kBankCharge + bindings.extra_pixel.size();
  if (cost > NativeForwardCohort::kByteBudget || cohort.draws.size() >= NativeForwardCohort::kMaxDraws ||
      cohort.bytes + cost > NativeForwardCohort::kByteBudget) {
    return refuse(cohort_refusal::kBudget);
  }
  try {
    // Capacity is grown before any bank is inserted, so the push_back at the end doesn't
    // reallocate. Growth goes 8, 16, 32 and so on, capped at kMaxDraws, and the size check above
    // guarantees that there is still room under that cap.
    if (cohort.draws.size() == cohort.draws.capacity()) {
      const std::size_t size = cohort.draws.size();
      cohort.draws.reserve(size <= 4 ? 8 : std::min<std::size_t>(size * 2, NativeForwardCohort::kMaxDraws));
    }
    NativeForwardDraw retained;
    if (new_vertex) {
      auto bank = std::make_shared<NativeForwardBank>();
      bank->block = draw.vertex_uniforms;
      bank->version = bindings.vertex_version;
      cohort.vertex_banks.emplace(bank->version, bank);
    }
    if (new_pixel) {
      auto bank = std::make_shared<NativeForwardBank>();
      bank->block = draw.pixel_uniforms;
      bank->version = bindings.pixel_version;
      bank->extra.assign(bindings.extra_pixel.begin(), bindings.extra_pixel.end());
      cohort.pixel_banks.emplace(bank->version, bank);
    }
    // The draw shares ownership of its banks with the maps, so take_cohort_draws may clear the
    // maps while the taken draws go on reading their uniforms.
    retained.vertex_bank = cohort.vertex_banks.at(bindings.vertex_version);
    retained.pixel_bank = cohort.pixel_banks.at(bindings.pixel_version);
    retained.key = key;
    retained.source = static_cast<std::uint32_t>(draw.draw.vertex_program.program.identity);
    retained.owner = draw.owner;
    // The bank's copy of the extra bytes is the one the retained draw reads.
    bindings.extra_pixel = retained.pixel_bank->extra;
    retained.bindings = std::move(bindings);
    cohort.draws.push_back(std::move(retained));
  } catch (const std::exception&) {
    // Only banks this call meant to add are erased; a bank that was already there serves earlier
    // draws. Erasing a version that never got inserted does nothing. The version numbers are plain
    // integers, so they can still be read if the bindings were already moved.
    if (new_vertex) cohort.vertex_banks.erase(bindings.vertex_version);
    if (new_pixel) cohort.pixel_banks.erase(bindings.pixel_version);
    return refuse(cohort_refusal::kFailure);
  }
  // The accounting comes last, after everything that can throw, so key, bytes and counters
  // describe only draws that are really held.
  cohort.key = key;
  cohort.bytes += static_cast<std::uint32_t>(cost);
  ++cohort.accepted;
  cohort.banks_created += (new_vertex ? 1 : 0) + (new_pixel ? 1 : 0);
  cohort.banks_reused += (new_vertex ? 0 : 1) + (new_pixel ? 0 : 1);
  return true;
}

// Empties the cohort and hands its draws to the caller. Key, byte count and banks start afresh,
// while the running counters stay; takes counts only calls that yielded draws.
std::vector<NativeForwardDraw> EffectExecutor::take_cohort_draws(NativeForwardCohort& cohort) {
  std::vector<NativeForwardDraw> taken = std::move(cohort.draws);
  cohort.draws.clear();
  cohort.vertex_banks.clear();
  cohort.pixel_banks.clear();
  cohort.key = {};
  cohort.bytes = 0;
  if (!taken.empty()) ++cohort.takes;
  return taken;
}

// Runs the retained forward draws in the order they were added and leaves the cohort empty. A null
// context means native drawing for all of them. An earlier failure throws even when nothing is
// retained.
void EffectExecutor::flush_retained_draws(const std::shared_ptr<Renderer::SunForwardContext>& context) {
  if (failed_) throw std::runtime_error("Retained IR execution already failed");
  if (!holds_draws(forward_bank_)) return;
  // Counts flushes without a sun context that really had draws, not individual draws; an empty
  // cohort has already returned.
  if (!context) ++native_flushes_;
  if (!pending_) pending_ = std::make_shared<std::vector<NativeForwardDraw>>();
  *pending_ = take_cohort_draws(forward_bank_);
  try {
    for (NativeForwardDraw& draw : *pending_) run_retained_draw(draw, context);
  } catch (...) {
    // A failure may come after some of the draws were recorded, so the batch can't simply be run
    // again. The executor is marked failed before the exception goes on, and the clear below is
    // skipped.
    mark_effects_failed();
    throw;
  }
  pending_->clear();
}

// Records one retained draw, lit if a context is given and a variant of its program exists,
// natively otherwise. Either way the draw is recorded once or the call throws.
void EffectExecutor::run_retained_draw(NativeForwardDraw& draw,
                                       const std::shared_ptr<Renderer::SunForwardContext>& context) {
  if (!begin_recording(renderer_)) throw std::runtime_error("Retained IR draw begin recording");
  vk::Shader23DrawRequest request = effectdetail::shader23_request(draw.bindings, draw.vertex_bank->block,
                                                                   draw.pixel_bank->block, draw.pixel_bank->extra);
  bool lit = false;
  if (context) {
    if (std::shared_ptr<Renderer::ShaderProgram23> variant = sun_->draw_sun_forward_native(request.program, *context)) {
      // The lit attempt works on a copy, so the original request still names the draw's own
      // program when the native path needs it.
      vk::Shader23DrawRequest forward = request;
      forward.program = std::move(variant);
      Renderer::SunForwardDraw lit_draw;
      lit_draw.context = context;
      lit_draw.cohort_frame = draw.key.words[2];
      lit_draw.cohort_generation = draw.key.words[3];
      lit_draw.draw = &forward;
      const std::uint32_t outcome = sun_->retain_sun_forward_context(lit_draw);
      // Outcome 0 means the draw was lit and 1 that it was refused, which falls through to the
      // native draw. Anything higher is an error and must not lead to a second attempt.
      if (outcome > 1) throw std::runtime_error("Retained IR draw failed after preparation");
      lit = outcome == 0;
    }
  }
  if (lit) {
    ++executed_forward_sun_;
  } else {
    if (!renderer_.draw_shader23(request)) throw std::runtime_error("Retained IR native fallback failed");
    // A refusal is counted only when lighting was asked for; a flush without a context is no
    // refusal.
    if (context) ++forward_sun_refused_;
  }
  ++executed_;
  retain_effect_draw_owners(draw.bindings.leases);
}

void EffectExecutor::retain_effect_draw_owners(effectdetail::DrawLeases& leases) {
  // Moves the whole lease array into one shared object that the renderer holds, leaving the
  // caller's array moved from. It must therefore follow the recording of the draw. A draw without
  // any lease allocates nothing.
  if (any_lease(leases)) renderer_.retain_storage(std::make_shared<effectdetail::DrawLeases>(std::move(leases)));
}

// Prepares a forward sun context from the named sun maps, stores it and replies with a token for
// later commands. If preparation yields nothing, the reply keeps its default status and no token
// is allocated.
ir::EffectReply EffectExecutor::run(const ir::ForwardConsumer& command) {
  const std::shared_ptr<Renderer::SunMapContext>& sun_maps =
      lookup_effect_context(sun_maps_, command.sun_maps, ir::kEffectContextSunMaps);
  Renderer::SunForwardRequest request;
  request.camera = command.camera;
  request.matrix = command.matrix;
  request.value = command.value;
  request.sun_maps = sun_maps;
  request.values[0] = command.values[0];
  request.values[1] = command.values[1];
  std::shared_ptr<Renderer::SunForwardContext> context = sun_->prepare_sun_forward(request);
  ir::EffectReply reply;
  if (!context) return reply;
  const vk::SunMapValues values = sun_->sun_map_values(*sun_maps);
  reply.context = allocate_effect_context_token(ir::kEffectContextForwardSun);
  // Stored under the token's identity, which is how ForwardCohort and ForwardFlush commands get
  // back to this context.
  forward_sun_[reply.context.identity] = std::move(context);
  reply.status = ir::kEffectDone;
  reply.context_values[1] = values.first;
  // The order differs from a cohort key: here generation is at index 2 and frame at 3, whereas
  // lit_by reads the frame from key word 2 and the generation from word 3.
  reply.context_values[2] = values.generation;
  reply.context_values[3] = values.frame;
  return reply;
}

// A context may light a cohort only if its sun maps have the frame and generation named in the
// cohort's key. A context without maps lights nothing.
bool EffectExecutor::lit_by(const Renderer::SunForwardContext& context, const ir::CohortKey& key) {
  if (!context.maps) return false;
  const vk::SunMapValues values = sun_->sun_map_values(*context.maps);
  return values.frame == key.words[2] && values.generation == key.words[3];
}

// Handles one forward draw in one of three ways: lit at once if the command names a matching
// context, retained for a later flush if it names none, or left undrawn with the reply's default
// status. Only the first two reply done.
ir::EffectReply EffectExecutor::run(const ir::ForwardCohort& command) {
  EffectDraw draw = prepare_effect_draw(command.draw);
  ir::EffectReply reply;
  // Forward sun lights blended, depth-tested draws that leave depth alone; a
  // program that binds a set of its own has no room for the sun set.
  const vk::DrawStateA& state = draw.bindings.state;
  const bool eligible = !occlusion_query_open_ && draw.bindings.user_vertices.empty() &&
                        draw.bindings.user_indices.empty() && !draw.receiver_camera && state.blend_enable != 0 &&
                        state.depth_enable != 0 && state.depth_write_enable == 0 && state.stencil_enable == 0 &&
                        state.color_write_mask != 0 && !draw.bindings.program->needs_extra_set();
  if (!eligible) {
    // The draws retained so far are recorded natively now instead of waiting for a sun context.
    // The current draw is neither recorded nor retained.
    flush_retained_draws(nullptr);
    return reply;
  }
  const ir::EffectContextToken& token = command.forward_sun;
  // A token counts as absent only if all three fields are zero; a single nonzero field, such as
  // identity 5 with the rest 0, sends it through the lookup.
  if ((token.session | token.identity | token.epoch) != 0) {
    const std::shared_ptr<Renderer::SunForwardContext>& context =
        lookup_effect_context(forward_sun_, token, ir::kEffectContextForwardSun);
    if (!lit_by(*context, command.key)) {
      flush_retained_draws(nullptr);
      return reply;
    }
    std::shared_ptr<Renderer::ShaderProgram23> variant = sun_->draw_sun_forward_native(draw.bindings.program, *context);
    // Starts as refused, so a program without a sun variant takes the same path as a refusal by
    // the sun renderer.
    std::uint32_t outcome = 1;
    if (variant) {
      vk::Shader23DrawRequest request = effectdetail::shader23_request(draw.bindings, draw.vertex_uniforms,
                                                                       draw.pixel_uniforms, draw.bindings.extra_pixel);
      request.program = std::move(variant);
      Renderer::SunForwardDraw lit_draw;
      lit_draw.context = context;
      lit_draw.cohort_frame = command.key.words[2];
      lit_draw.cohort_generation = command.key.words[3];
      lit_draw.draw = &request;
      outcome = sun_->retain_sun_forward_context(lit_draw);
    }
    if (outcome > 1) throw std::runtime_error("Forward IR draw failed after preparation");
    if (outcome == 1) {
      ++forward_sun_refused_;
      return reply;
    }
    retain_effect_draw_owners(draw.bindings.leases);
    ++executed_;
    ++executed_forward_sun_;
    return effectdetail::done();
  }
  // Retained draws also reply done, although nothing is recorded yet; executed_ is raised for them
  // only when run_retained_draw records them.
  if (add_cohort_draw(forward_bank_, command.key, draw, nullptr)) return effectdetail::done();
  ++forward_sun_refused_;
  flush_retained_draws(nullptr);
  return reply;
}

ir::EffectReply EffectExecutor::run(const ir::ForwardFlush& command) {
  const std::shared_ptr<Renderer::SunForwardContext>& context =
      lookup_effect_context(forward_sun_, command.forward_sun, ir::kEffectContextForwardSun);
  // Decided before the flush, because taking the draws resets the cohort's key. If the context's
  // maps don't match that key, the draws still run, but natively.
  const bool matching = holds_draws(forward_bank_) && lit_by(*context, forward_bank_.key);
  flush_retained_draws(matching ? context : nullptr);
  return effectdetail::done();
}

// Collects the draws of one model cohort in a bank separate from the forward one and tracks in
// model_cohort_valid_ whether the collection is complete. Nothing is recorded here, and the reply
// is done even if a draw was refused.
ir::EffectReply EffectExecutor::run(const ir::ModelCohort& command) {
  if (command.reset != 0) {
    destroy_model_bank();
    model_key_ = {};
    model_cohort_valid_ = true;
    return effectdetail::done();
  }
  // A new key discards the draws of the previous one and starts again as valid. Within this
  // handler only a reset or a key change sets the flag back to true.
  if (!(command.key == model_key_)) {
    destroy_model_bank();
    model_key_ = command.key;
    model_cohort_valid_ = true;
  }
  if (command.carries_draw != 0) {
    EffectDraw draw = prepare_effect_draw(command.draw);
    // One refused draw spoils the cohort, since the bank would then lack a draw. Later draws with
    // the same key may still be added, but the flag stays false.
    if (!add_cohort_draw(model_bank_, command.key, draw, nullptr)) model_cohort_valid_ = false;
  } else {
    // A command without a draw drops what was collected and marks the cohort invalid under its
    // current key.
    destroy_model_bank();
    model_cohort_valid_ = false;
  }
  return effectdetail::done();
}

ir::EffectReply EffectExecutor::run(const ir::ProgramEffectDraw& command) {
  EffectDraw draw = prepare_effect_draw(command.draw);
  // Set after preparation, so a draw that can't be prepared throws without changing the renderer's
  // metadata.
  renderer_.set_worker_effect_metadata(command.metadata);
  const vk::Shader23DrawRequest request = effectdetail::shader23_request(
      draw.bindings, draw.vertex_uniforms, draw.pixel_uniforms, draw.bindings.extra_pixel);
  const bool drew = renderer_.draw_program_effect(request, command.metadata);
  // The leases go to the renderer only if it recorded the draw; otherwise they are released with
  // the local draw. The status is done in both cases, and result tells them apart: 1 for drawn, 0
  // for not.
  if (drew) retain_effect_draw_owners(draw.bindings.leases);
  ir::EffectReply reply = effectdetail::done();
  reply.result = drew ? 1 : 0;
  return reply;
}

}  // namespace vorla::execution
