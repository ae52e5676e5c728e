// The legacy receiver sidecar: the receiver camera (and, beside an
// auxiliary target, the normal rows) of each fixed-function or shader model
// 1 receiver draw, as dynamic uniform records in a per-slot ring that the
// draw's receiver variant binds as its second set.
//
// A draw whose camera is not admitted still gets a record: the default one,
// whose control tells the variant to write no normal. A full ring or a draw
// that cannot be recorded refuses silently and leaves the sidecar as it was;
// the draw path then treats a depth-writing draw as a depth mutation.

#include <algorithm>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "runtime/core/log.h"
#include "runtime/effects/sun/legacy_receiver_rows.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/ir/effect_camera.h"
#include "runtime/vk/receiver_uniforms.h"
#include "runtime/vk/vulkan_api.h"

namespace vorla::vk {
namespace {

constexpr uint32_t kCameraBinding = 24;
constexpr uint32_t kRowsBinding = 25;
constexpr uint32_t kReceiverCameraBytes = sizeof(receiver::ShaderReceiverUniforms);
constexpr uint32_t kReceiverRowsBytes = sizeof(sun::ReceiverNormalRows);
// Kind 2 is also what legacy_receiver_rows demands before it computes rows, so a default record
// cannot yield any.
constexpr uint32_t kDefaultKind = 1;
constexpr uint32_t kAdmittedKind = 2;

// The record of a draw whose camera is not admitted: its viewport and depth
// range, no rows, control (1, 1, 0, 0).
receiver::ShaderReceiverUniforms default_camera(const float (&viewport)[4], float depth_min, float depth_max) {
  receiver::ShaderReceiverUniforms camera;
  std::copy(std::begin(viewport), std::end(viewport), camera.viewport);
  camera.scales[0] = 1.0f;
  camera.scales[1] = -1.0f;
  camera.offsets[0] = 1.0f / viewport[2];
  camera.offsets[1] = 1.0f / viewport[3];
  camera.depth_min = depth_min;
  camera.depth_max = depth_max;
  camera.epsilons[0] = 1e-12f;
  camera.epsilons[1] = 1e-20f;
  camera.kind = kDefaultKind;
  camera.view_count = 1;
  return camera;
}

// Exact float equality works here because the offsets are recomputed with the same expression
// default_camera uses: a width of 1280 must give exactly 0.00078125.
bool same_raster(const ir::EffectCamera& camera, const float (&viewport)[4], float depth_min, float depth_max) {
  return std::equal(std::begin(viewport), std::end(viewport), camera.viewport) && camera.scales[0] == 1.0f &&
         camera.scales[1] == -1.0f && camera.offsets[0] == 1.0f / viewport[2] &&
         camera.offsets[1] == 1.0f / viewport[3] && camera.depth_min == depth_min && camera.depth_max == depth_max;
}

// Reads back the camera at the front of a stored record; memcpy avoids reading a byte array
// through a pointer of another type.
ir::EffectCamera camera_of(const std::array<uint8_t, 192>& record) {
  ir::EffectCamera camera;
  std::memcpy(&camera, record.data(), sizeof(camera));
  return camera;
}

}  // namespace

// Builds the draw's record in locals, makes missing Vulkan objects, and only then changes the ring
// and its bookkeeping. On true, staging.last_offset names the record that
// bind_legacy_receiver_sidecar will bind; on false, the previous record and offset still stand. A
// camera that fails admission is not a refusal: it goes on with the default record.
bool PrimitiveRenderer::prepare_legacy_receiver_sidecar(const receiver::ShaderReceiverUniforms& uniforms,
                                                        const Constants& constants, const DrawStateA& state,
                                                        uint32_t topology, bool supplies_normal) {
  const AttachmentBinding* binding = current_binding_.get();
  if (!recording_ || binding == nullptr || !binding->geometry || binding->normals || gtao_.enabled != 0 ||
      gtao_deferral_active() || !deferred_draws_.empty())
    return false;
  const bool auxiliary = binding->authored != nullptr;
  // The two kinds of target keep separate stagings because their strides and descriptor sets
  // differ; a record is compared only with the last one of its own kind.
  ReceiverStaging& staging = active_frame().receiver_staging[auxiliary ? 1 : 0];
  const NativeReceiverScope* scope = native_receiver_scope_.get();
  const bool current = receiver_surface_current();

  // Camera admission.
  const float(&viewport)[4] = constants.state.viewport;
  // Pre-transformed draws take the fixed range 0 to 1 instead of the state's, and are never
  // admitted below.
  const bool thin = (constants.state.flags[0] & kDrawPreTransformed) != 0;
  const float depth_min = thin ? 0.0f : state.min_depth;
  const float depth_max = thin ? 0.0f : state.max_depth;
  // The order matters: scope is dereferenced only once the surface is known to be current.
  const bool saved = current && receiver::same_camera(uniforms, scope->saved_camera);
  // Until a first record is written, last_offset is kNone32 and last_record has nothing to compare
  // with.
  const bool last = staging.last_offset != kNone32 && receiver::same_camera(uniforms, camera_of(staging.last_record));
  // A camera equal to the saved or last one skips check_effect_camera. The draw must also be an
  // opaque triangle draw (topology above 3) that tests and writes depth with the same viewport and
  // range. While the receiver surface is current, only its saved camera is admitted, so a valid
  // but different one gets the default record.
  const bool admitted = uniforms.kind == kAdmittedKind && (saved || last || ir::check_effect_camera(uniforms)) &&
                        same_raster(uniforms, viewport, depth_min, depth_max) && !thin &&
                        state.pretransformed_depth_clamp == 0 && state.blend_enable == 0 && topology > 3 &&
                        state.depth_enable != 0 && state.depth_write_enable != 0 && (!current || saved);
  // Zero filling gives the bytes behind the record a fixed value, since the whole array is later
  // stored as last_record.
  std::array<uint8_t, 192> record{};
  const receiver::ShaderReceiverUniforms camera = admitted ? uniforms : default_camera(viewport, depth_min, depth_max);
  std::memcpy(record.data(), &camera, kReceiverCameraBytes);

  // The auxiliary rows, reused while camera and draw matrix stay the same.
  std::array<uint8_t, 192> rows_source{};
  // Unless the block below fills them, the rows keep their default control (0, 1, 0, 0), and an
  // auxiliary record carries that.
  bool rows_computed = false;
  sun::ReceiverNormalRows rows;
  if (auxiliary && supplies_normal && camera.kind == kAdmittedKind && scope != nullptr &&
      receiver::same_camera(camera, scope->saved_camera)) {
    std::array<float, 16> matrix;
    std::copy(std::begin(constants.state.transform), std::end(constants.state.transform), matrix.begin());
    std::memcpy(rows_source.data(), &camera, kReceiverCameraBytes);
    std::memcpy(rows_source.data() + kReceiverCameraBytes, matrix.data(), sizeof(matrix));
    // The key is the camera bytes followed by the 64 matrix bytes. The array comparison covers all
    // 192 bytes, so the key must start zeroed or its unused tail could cause false misses.
    if (staging.rows_valid && staging.rows_source == rows_source) {
      std::memcpy(&rows, staging.rows.data(), kReceiverRowsBytes);
    } else {
      // Kept local until everything that can fail is over. A fallback result is cached as well, so
      // a matrix that cannot be inverted is not retried for each draw.
      rows = sun::legacy_receiver_rows(camera, matrix);
      rows_computed = true;
    }
  }
  const uint32_t record_bytes = auxiliary ? kReceiverCameraBytes + kReceiverRowsBytes : kReceiverCameraBytes;
  if (auxiliary) std::memcpy(record.data() + kReceiverCameraBytes, &rows, kReceiverRowsBytes);

  // Vulkan requires aligned dynamic offsets, so the rows start a whole stride_128_ after the
  // camera rather than right behind its bytes. With a stride_128_ of 256, an auxiliary record
  // takes 512 bytes and its rows begin at 256.
  const uint32_t stride = stride_128_ * (auxiliary ? 2u : 1u);
  const uint64_t ring_bytes = uint64_t{stride} * kReceiverRecordsPerFrame;
  const bool differs = staging.last_offset == kNone32 ||
                       std::memcmp(staging.last_record.data(), record.data(), record_bytes) != 0;
  // Only a new record needs room, so a full ring still serves a draw that repeats the last one.
  // With 512-byte records in a 2048-byte ring, offset 1536 still fits and 2048 is refused. The
  // 64-bit sum cannot wrap.
  if (differs && uint64_t{staging.write_offset} + stride > ring_bytes) return false;

  try {
    // Each object below is stored in its member only after its creation succeeded. A failure
    // midway therefore keeps the earlier ones, and the next call resumes at the first that is
    // still null.
    if (receiver_set_layouts_[auxiliary] == VK_NULL_HANDLE) {
      VkDescriptorSetLayoutBinding bindings[2] = {
          {kCameraBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
          {kRowsBinding, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      };
      auto info = make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
      // Without an auxiliary target the rows binding stays in the array but is not counted.
      info.bindingCount = auxiliary ? 2 : 1;
      info.pBindings = bindings;
      VkDescriptorSetLayout layout = VK_NULL_HANDLE;
      if (api_.vkCreateDescriptorSetLayout(device_, &info, nullptr, &layout) != VK_SUCCESS)
        throw std::runtime_error("legacy receiver descriptor layout");
      receiver_set_layouts_[auxiliary] = layout;
    }
    if (receiver_pipeline_layouts_[auxiliary] == VK_NULL_HANDLE) {
      // The order fixes the set numbers: the renderer's own descriptors are set 0 and the receiver
      // records set 1, which the bind call relies on.
      const VkDescriptorSetLayout sets[] = {descriptor_layout_, receiver_set_layouts_[auxiliary]};
      const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                                     sizeof(DrawPushState)};
      auto info = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
      info.setLayoutCount = 2;
      info.pSetLayouts = sets;
      info.pushConstantRangeCount = 1;
      info.pPushConstantRanges = &push;
      VkPipelineLayout layout = VK_NULL_HANDLE;
      if (api_.vkCreatePipelineLayout(device_, &info, nullptr, &layout) != VK_SUCCESS)
        throw std::runtime_error("legacy receiver pipeline layout");
      receiver_pipeline_layouts_[auxiliary] = layout;
    }
    if (staging.buffer.handle == VK_NULL_HANDLE)
      create_buffer(staging.buffer, ring_bytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, BufferHostAccess::ReadWrite);
    if (staging.descriptor_pool == VK_NULL_HANDLE) {
      const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC, auxiliary ? 2u : 1u};
      auto info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
      // One set is enough for the whole ring, because each draw selects its record by dynamic
      // offset.
      info.maxSets = 1;
      info.poolSizeCount = 1;
      info.pPoolSizes = &size;
      VkDescriptorPool pool = VK_NULL_HANDLE;
      if (api_.vkCreateDescriptorPool(device_, &info, nullptr, &pool) != VK_SUCCESS)
        throw std::runtime_error("legacy receiver descriptor pool");
      staging.descriptor_pool = pool;
    }
    if (staging.set == VK_NULL_HANDLE) {
      auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
      allocate.descriptorPool = staging.descriptor_pool;
      allocate.descriptorSetCount = 1;
      allocate.pSetLayouts = &receiver_set_layouts_[auxiliary];
      VkDescriptorSet set = VK_NULL_HANDLE;
      if (api_.vkAllocateDescriptorSets(device_, &allocate, &set) != VK_SUCCESS)
        throw std::runtime_error("legacy receiver descriptor set");
      // Both ranges start at 0 and span a single record; the offsets given at bind time move them,
      // including the step from camera to rows.
      const VkDescriptorBufferInfo buffers[2] = {{staging.buffer.handle, 0, kReceiverCameraBytes},
                                                 {staging.buffer.handle, 0, kReceiverRowsBytes}};
      VkWriteDescriptorSet writes[2];
      for (uint32_t i = 0; i < 2; ++i) {
        writes[i] = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = set;
        writes[i].dstBinding = i == 0 ? kCameraBinding : kRowsBinding;
        writes[i].descriptorCount = 1;
        writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
        writes[i].pBufferInfo = &buffers[i];
      }
      // Both writes are filled, but the second is submitted only when the layout has binding 25.
      api_.vkUpdateDescriptorSets(device_, auxiliary ? 2 : 1, writes, 0, nullptr);
      staging.set = set;
    }
  } catch (const std::exception& error) {
    // The exception stops here so the caller can still draw without the receiver variant; no
    // record or cached row has changed yet.
    log_message(LogLevel::Debug, "Legacy receiver sidecar unavailable: %s; native draw retained", error.what());
    return false;
  }

  // Nothing from here on can refuse, so cache, ring and offsets change together.
  if (rows_computed) {
    staging.rows_source = rows_source;
    std::memcpy(staging.rows.data(), &rows, kReceiverRowsBytes);
    staging.rows_valid = true;
  }
  if (differs) {
    uint8_t* ring = static_cast<uint8_t*>(staging.buffer.mapped);
    // Each new record goes to fresh space, because draws already recorded still refer to the
    // earlier offsets.
    std::memcpy(ring + staging.write_offset, record.data(), kReceiverCameraBytes);
    if (auxiliary) std::memcpy(ring + staging.write_offset + stride_128_, record.data() + kReceiverCameraBytes, kReceiverRowsBytes);
    // Offset and record copy must change together: the next draw compares against the copy and, if
    // equal, reuses the bytes at this offset.
    staging.last_offset = staging.write_offset;
    staging.last_record = record;
    staging.last_kind = camera.kind;
    staging.write_offset += stride;
  }
  return true;
}

// Needs a successful prepare_legacy_receiver_sidecar call with the same auxiliary choice in this
// frame, since that call supplies the layout, the set and the offset used here.
void PrimitiveRenderer::bind_legacy_receiver_sidecar(bool auxiliary) {
  FrameContext& frame = active_frame();
  const ReceiverStaging& staging = frame.receiver_staging[auxiliary ? 1 : 0];
  // Vulkan consumes dynamic offsets in binding order, so the camera (24) comes before the rows
  // (25). Without an auxiliary target only the first is passed.
  const uint32_t offsets[2] = {staging.last_offset, staging.last_offset + stride_128_};
  api_.vkCmdBindDescriptorSets(frame.command, VK_PIPELINE_BIND_POINT_GRAPHICS, receiver_pipeline_layouts_[auxiliary],
                               1, 1, &staging.set, auxiliary ? 2 : 1, offsets);
}

void PrimitiveRenderer::release_legacy_receiver_layouts() {
  // Cached programs go first, then pipeline layouts, then the set layouts those were made from.
  fixed_receiver_programs_ = {};
  for (VkPipelineLayout& layout : receiver_pipeline_layouts_) {
    if (layout != VK_NULL_HANDLE) api_.vkDestroyPipelineLayout(device_, layout, nullptr);
    // A null handle makes the next prepare call build the layout again and a repeated release skip
    // it.
    layout = VK_NULL_HANDLE;
  }
  for (VkDescriptorSetLayout& layout : receiver_set_layouts_) {
    if (layout != VK_NULL_HANDLE) api_.vkDestroyDescriptorSetLayout(device_, layout, nullptr);
    layout = VK_NULL_HANDLE;
  }
}

}  // namespace vorla::vk
