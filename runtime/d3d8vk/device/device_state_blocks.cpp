// The device's state blocks: recording between BeginStateBlock and
// EndStateBlock, typed capture, recapture, apply and delete. A block is a
// sparse record of exactly the entries it was given; applying it writes
// them into the device state without the setters' validation, which they
// passed when they were recorded or captured.

#include <windows.h>

#include <atomic>
#include <new>
#include <utility>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/device_values.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {
namespace {

using namespace device_values;

// One counter for the whole process: a token is never reused, also across
// devices, so a stale token of another device can never name a block.
std::atomic<uint64_t> g_next_token{1};
// Tokens must fit a DWORD, while the counter has 64 bits, so passing the limit is noticed and does
// not wrap round to used numbers. The last token handed out is 0xFFFFFFFE, and 0 is not issued
// because the counter starts at 1.
constexpr uint64_t kTokenLimit = 0xFFFFFFFFu;

// The render states a typed capture takes.
constexpr uint32_t kTypedRenderStates[] = {
    7,   14,  23,  15,  24,  25,  29,  22,  27,  168, 52,  53,  54,  55,  56,  57,
    58,  59,  60,  137, 19,  20,  8,   9,   171, 28,  34,  35,  36,  37,  38,  48,
    140, 139, 141, 142, 143, 145, 146, 147, 148, 153, 136, 164, 161, 162, 152, 30,
    40,  128, 129, 130, 131, 132, 133, 134, 135, 154, 155, 156, 157, 158, 159, 160,
    163, 166, 172, 173};

// The render states that a vertex block captures. The pixel set is derived from this list, so a
// state added to kTypedRenderStates but not here goes to pixel blocks.
bool in_vertex_set(uint32_t state) {
  switch (state) {
    case 9: case 22: case 28: case 29: case 34: case 35: case 36: case 37: case 38: case 48:
    case 136: case 137: case 139: case 140: case 141: case 142: case 143:
    case 145: case 146: case 147: case 148: case 152: case 153: case 164:
    case 154: case 155: case 156: case 157: case 158: case 159: case 160: case 163: case 166: case 172: case 173:
      return true;
    default:
      return false;
  }
}

bool in_pixel_set(uint32_t state) {
  // The complement of the vertex set plus four states that belong to both: shade mode and fog
  // start, end and density. So 22 is captured by vertex blocks alone, 7 by pixel blocks alone, and
  // 9 by either.
  return !in_vertex_set(state) || state == 9 || state == 36 || state == 37 || state == 38;
}

// The transforms a full capture takes: world, view, projection and those of eight texture stages.
// Each must have a slot in transform_slot, whose result is dereferenced unchecked when a block is
// filled or applied.
constexpr uint32_t kTransforms[] = {kWorldTransform, 2, 3, 16, 17, 18, 19, 20, 21, 22, 23};

}  // namespace

// Logs the refusal and returns the error, so that a caller can refuse in one statement. When
// CreateStateBlock refuses, the number passed as id is the block type, because no token exists
// yet.
HRESULT PrimitiveDevice::refuse_state_block(const char* operation, uint32_t id, const char* reason) const {
  log_message(LogLevel::Error, "Vulkan state block rejected: operation=%s id=%lu reason=%s recording=%d cached=%zu",
              operation, ul(id), reason, recording_active_ ? 1 : 0, state_blocks_.size());
  return D3DERR_INVALIDCALL;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::BeginStateBlock() {
  // Recordings do not nest. A second begin fails and leaves the running recording with what it has
  // gathered.
  if (recording_active_) return refuse_state_block("begin", 0, "already recording");
  recording_ = StateBlockRecord{};
  recording_active_ = 1;
  log_message(LogLevel::Debug, "Vulkan state block begin");
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::EndStateBlock(DWORD* token) {
  if (token == nullptr) return refuse_state_block("end", 0, "null output");
  if (!recording_active_) return refuse_state_block("end", 0, "no recording");
  // If this fails, the recording stays active with its entries, and the program may call
  // EndStateBlock again. Only success closes it.
  const HRESULT result = create_state_block(recording_, token);
  if (SUCCEEDED(result)) {
    // The contents were moved into the stored block, so the record is replaced by a fresh one and
    // not used in its moved-from condition.
    recording_ = StateBlockRecord{};
    recording_active_ = 0;
  }
  return result;
}

// Takes over the contents of the record on success; the caller must not read them afterwards. Both
// EndStateBlock and CreateStateBlock finish here, and the token is written only once the block is
// stored.
HRESULT PrimitiveDevice::create_state_block(StateBlockRecord& record, DWORD* token) {
  // The atomic increment gives devices on different threads different numbers. A number is used up
  // even if the creation then fails.
  const uint64_t taken = g_next_token.fetch_add(1);
  if (taken >= kTokenLimit) return refuse_state_block("create", 0, "token space exhausted");
  const uint32_t id = static_cast<uint32_t>(taken);
  if (state_blocks_.count(id) != 0) return D3DERR_INVALIDCALL;
  try {
    // The maps move their nodes; on failure nothing was taken from `record`.
    auto [at, inserted] = state_blocks_.try_emplace(id);
    at->second = std::move(record);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan state block allocation failed: id=%lu", ul(id));
    return E_OUTOFMEMORY;
  }
  // The counts for the log come from the stored block, because the record has been emptied by the
  // move.
  const StateBlockRecord& block = state_blocks_.at(id);
  *token = id;
  log_message(LogLevel::Debug, "Vulkan state block create: id=%lu render=%zu stages=%zu transforms=%zu cached=%zu",
              ul(id), block.render_states.size(), block.stage_states.size(), block.transforms.size(),
              state_blocks_.size());
  return D3D_OK;
}

// Builds the list of what a typed block covers. The zeros and empty matrices are placeholders, so
// the result must go through fill_state_block before it is stored; otherwise applying it would
// write zeros into the device.
StateBlockRecord PrimitiveDevice::typed_state_block_keys(uint32_t type) {
  StateBlockRecord record;
  for (uint32_t state : kTypedRenderStates) {
    const bool wanted =
        type == kStateBlockAll || (type == kStateBlockPixel ? in_pixel_set(state) : in_vertex_set(state));
    if (wanted) record.render_states.emplace(state, 0);
  }
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    for (uint32_t state = 1; state < kStageStateCount; ++state) {
      if (state == 12) continue;
      // From each stage a vertex block takes only the texture-coordinate index (11) and the
      // texture transform flags (24). Pixel and full blocks take these as well, with the rest of
      // the stage's states.
      if (type == kStateBlockVertex && state != 11 && state != 24) continue;
      record.stage_states.emplace(std::pair{stage, state}, 0);
    }
  }
  // Only lights that exist now become keys. A light created later is not added by
  // CaptureStateBlock, which keeps the block's keys.
  if (type != kStateBlockPixel) {
    for (const auto& [index, entry] : lighting_.lights) {
      record.lights.emplace(index, entry.light);
      record.light_enables.emplace(index, entry.enabled);
    }
  }
  // Clip planes, viewport, material, transforms and bindings belong to the full block alone.
  // Applying a vertex or pixel block leaves the device's own in place.
  if (type == kStateBlockAll) {
    if (bridge_->supports_user_clip_planes()) {
      for (uint32_t i = 0; i < kClipPlaneCount; ++i) record.clip_planes.emplace(i, ClipPlane{});
    }
    record.viewport_set = true;
    record.material_set = true;
    for (uint32_t transform : kTransforms) record.transforms.emplace(transform, D3DMATRIX{});
    // The flag is set for empty streams too, so the block also restores the absence of a buffer.
    for (StateBlockStream& stream : record.streams) stream.set = true;
    record.indices.set = true;
    for (StateBlockTexture& texture : record.textures) texture.set = true;
  }
  record.shader = create_shader_block(type);
  return record;
}

// Goes by the keys the record already has and replaces their values with the device's current
// ones; it adds no key. That is why it serves both a new typed block and the recapture of a
// recorded one.
void PrimitiveDevice::fill_state_block(StateBlockRecord& record) {
  for (auto& [state, value] : record.render_states) {
    // This reads through render_state_value, so a recorded state that has only a fixed value is
    // filled as well. For a state unknown to it the old value stays and the error is logged.
    if (const std::optional<uint32_t> current = render_state_value(state)) {
      value = *current;
    } else {
      log_message(LogLevel::Error, "Vulkan GetRenderState unsupported: state=%lu", ul(state));
    }
  }
  for (auto& [key, value] : record.stage_states) value = stage_states_[key.first][key.second];
  // The unchecked dereference holds because transform keys come from kTransforms or from
  // SetTransform, which refuses a state without a slot.
  for (auto& [state, matrix] : record.transforms) matrix = *transform_slot(state);
  for (auto& [index, plane] : record.clip_planes) plane = clip_planes_[index];
  if (record.viewport_set) record.viewport = viewport_;
  capture_shader_block(record.shader);
  if (record.material_set) record.material = lighting_.material;
  // Every light a block names exists on the device: recording creates it.
  for (auto& [index, light] : record.lights) {
    // A look-up and not operator[], so that a capture cannot create lights on the device. If the
    // light were missing, the block would keep its former value.
    if (const auto found = lighting_.lights.find(index); found != lighting_.lights.end()) {
      light = found->second.light;
    }
  }
  for (auto& [index, enabled] : record.light_enables) {
    if (const auto found = lighting_.lights.find(index); found != lighting_.lights.end()) {
      enabled = found->second.enabled;
    }
  }
  for (uint32_t i = 0; i < kStreamCount; ++i) {
    if (!record.streams[i].set) continue;
    // Copying the binding gives the block its own reference, apart from the device's; either may
    // be dropped first.
    record.streams[i].buffer = streams_[i].buffer;
    record.streams[i].stride = streams_[i].stride;
  }
  if (record.indices.set) {
    record.indices.buffer = indices_.buffer;
    record.indices.base_vertex_index = indices_.base_vertex_index;
  }
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    if (record.textures[stage].set) record.textures[stage].texture = textures_[stage];
  }
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CreateStateBlock(D3DSTATEBLOCKTYPE type, DWORD* token) {
  const uint32_t kind = static_cast<uint32_t>(type);
  if (token == nullptr) return refuse_state_block("create", kind, "null output");
  // Relies on the three types being numbered in a row as full, pixel, vertex, so that the two
  // comparisons admit just these.
  if (kind < kStateBlockAll || kind > kStateBlockVertex) return refuse_state_block("create", kind, "invalid type");
  if (recording_active_) return refuse_state_block("create", kind, "recording active");
  StateBlockRecord record;
  // Covers the insertions made while the keys are built and filled. Storing the block has its own
  // handler in create_state_block.
  try {
    record = typed_state_block_keys(kind);
    fill_state_block(record);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan state block typed capture allocation failed: type=%lu", ul(kind));
    return E_OUTOFMEMORY;
  }
  log_message(LogLevel::Trace, "Vulkan state block typed capture: type=%lu", ul(kind));
  return create_state_block(record, token);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::ApplyStateBlock(DWORD token) {
  if (recording_active_) return refuse_state_block("apply", token, "recording active");
  const auto found = state_blocks_.find(token);
  if (found == state_blocks_.end()) return refuse_state_block("apply", token, "unknown token");
  const StateBlockRecord& block = found->second;
  // Checked before the first write: if the block's shaders do not pass, the call fails with the
  // device unchanged.
  if (FAILED(validate_shader_block(block.shader))) return D3DERR_INVALIDCALL;

  for (const auto& [state, value] : block.render_states) {
    // Null here means a state with a fixed value, which SetRenderState accepts into a recording
    // but which has nowhere to be written.
    if (uint32_t* stored = stored_render_state(state)) *stored = value;
  }
  for (const auto& [key, value] : block.stage_states) stage_states_[key.first][key.second] = value;
  for (const auto& [state, matrix] : block.transforms) *transform_slot(state) = matrix;
  for (const auto& [index, plane] : block.clip_planes) clip_planes_[index] = plane;
  // Goes through store_viewport and not a plain assignment, because the clamped depth range in
  // draw_state_ must follow the viewport.
  if (block.viewport_set) store_viewport(block.viewport);
  apply_shader_block(block.shader);
  if (block.material_set) lighting_.material = block.material;
  for (const auto& [index, light] : block.lights) {
    if (const auto at = lighting_.lights.find(index); at != lighting_.lights.end()) at->second.light = light;
  }
  for (const auto& [index, enabled] : block.light_enables) {
    if (const auto at = lighting_.lights.find(index); at != lighting_.lights.end()) at->second.enabled = enabled;
  }
  for (uint32_t i = 0; i < kStreamCount; ++i) {
    if (!block.streams[i].set) continue;
    // The block keeps its own reference while the device takes another, so the same block can be
    // applied again.
    streams_[i].buffer = block.streams[i].buffer;
    streams_[i].stride = block.streams[i].stride;
  }
  if (block.indices.set) {
    indices_.buffer = block.indices.buffer;
    indices_.base_vertex_index = block.indices.base_vertex_index;
  }
  for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
    if (block.textures[stage].set) textures_.bind(stage, block.textures[stage].texture);
  }
  // Raised once for the whole block, without comparing old and new values; a block that changes
  // nothing still marks both.
  sampling_dirty_ = true;
  constants_dirty_ = true;
  log_message(LogLevel::Trace, "Vulkan state block apply: id=%lu render=%zu stages=%zu transforms=%zu", token,
              block.render_states.size(), block.stage_states.size(), block.transforms.size());
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::CaptureStateBlock(DWORD token) {
  if (recording_active_) return refuse_state_block("capture", token, "recording active");
  const auto found = state_blocks_.find(token);
  if (found == state_blocks_.end()) return refuse_state_block("capture", token, "unknown token");
  try {
    // The capture works on a copy, so running out of memory halfway leaves the stored block as it
    // was and not half old, half new.
    StateBlockRecord captured = found->second;  // the same keys
    fill_state_block(captured);
    found->second = std::move(captured);  // the references the block held go here
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan state block recapture allocation failed: id=%lu", token);
    return E_OUTOFMEMORY;
  }
  log_message(LogLevel::Trace, "Vulkan state block recapture: id=%lu", token);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::DeleteStateBlock(DWORD token) {
  // Unlike apply and capture, deletion is allowed during a recording, since it touches neither the
  // record nor the device state. State that the block was applied to stays, for the device holds
  // its own copies and references.
  const auto found = state_blocks_.find(token);
  if (found == state_blocks_.end()) return refuse_state_block("delete", token, "unknown token");
  state_blocks_.erase(found);
  log_message(LogLevel::Debug, "Vulkan state block destroy: id=%lu reason=delete", token);
  return D3D_OK;
}

void PrimitiveDevice::end_state_blocks(const char* reason) {
  if (recording_active_) {
    log_message(LogLevel::Debug, "Vulkan state block recording abandoned: reason=%s", reason);
    // Besides clearing the entries, this drops the references the unfinished record held on
    // buffers and textures.
    recording_ = StateBlockRecord{};
    recording_active_ = 0;
  }
  // Ascending token order, one line per block.
  while (!state_blocks_.empty()) {
    const auto first = state_blocks_.begin();
    // The token is copied out first, because erasing the block invalidates the iterator and the
    // log line still needs the number.
    const uint32_t id = first->first;
    state_blocks_.erase(first);
    log_message(LogLevel::Debug, "Vulkan state block destroy: id=%lu reason=%s", ul(id), reason);
  }
}

}  // namespace vorla::vk
