// The ambient-occlusion context's pipelines, descriptor sets, recording of
// one evaluation and its GPU timings.

#include <stdexcept>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/effects/gtao/gtao_context.h"
#include "runtime/effects/gtao/gtao_kernels.h"
#include "runtime/effects/gtao/gtao_vulkan.h"
#include "runtime/vk/vulkan_dispatch.h"

namespace vorla::effects {
namespace {

using vk::make_struct;

// Marks a binding that the set does not use; the writers below skip it.
constexpr uint32_t kNoImage = UINT32_MAX;
// Stand-ins for the caller's attachments in the set table.
constexpr uint32_t kDepthAttachment = kGtaoImageCount;
constexpr uint32_t kSuppliedAttachment = kGtaoImageCount + 1;
// Stand-ins for the denoiser's last output and the other ping-pong image.
constexpr uint32_t kFinal = kGtaoImageCount + 2;
// Which of A3 and A5 these two mean depends on the number of denoise passes, so they are resolved
// each time the sets are written.
constexpr uint32_t kOther = kGtaoImageCount + 3;

// What one descriptor set binds: the parameter block (0 AO, 1 full), the
// sampled images at bindings 2, 3, 9, 10 and 12, and the storage images
// from binding 4 on (A1's five mips fill 4 to 8) and at binding 11.
struct SetPlan {
  uint32_t block;
  uint32_t b2, b3, b9, b10, b12;
  uint32_t storage[2];  // bindings 4 and 5
  uint32_t b11;
};
constexpr uint32_t N = kNoImage;
// Row numbers are the set numbers that record_gtao passes to dispatch. Sets 4 and 5 are the two
// denoise directions (A3 to A5, A5 to A3), and sets 6 and 7 the two smoothing axes. Sets 0 and 2
// serve divisor 1 only, sets 8 to 11 the larger divisors only.
constexpr SetPlan kSets[kGtaoDescriptorSetCount] = {
    {0, kDepthAttachment, N, N, kSuppliedAttachment, N, {kA0, N}, kA6},
    {0, kA0, N, N, N, N, {kA1, N}, N},  // A1's mips 0 to 4
    {0, kA0, N, N, kA6, N, {kA2, N}, N},
    {0, kA1, kA2, N, N, N, {kA3, kA4}, N},
    {0, kA3, kA4, N, N, N, {kA5, N}, N},
    {0, kA5, kA4, N, N, N, {kA3, N}, N},
    {0, kFinal, kA2, kA1, N, N, {kOther, N}, N},
    {0, kOther, kA2, kA1, N, N, {kFinal, N}, N},
    {1, kDepthAttachment, N, N, kSuppliedAttachment, N, {kF0, kF1}, kF3},
    {1, kF0, N, N, kF3, N, {kF2, N}, N},
    {0, kF0, N, N, kF2, N, {kA0, N}, kA2},
    {0, kFinal, kA2, kF1, kF2, kA1, {kF4, N}, N},
};
constexpr uint32_t kPrefilterSet = 1;

// The accepted layout goes into the depth descriptor as it is. No barrier is recorded for the
// caller's depth image, so it must already be in this layout, with its writes visible to compute,
// when the commands run.
bool depth_layout_accepted(VkImageLayout layout) {
  return layout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL ||
         layout == VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL || layout == VK_IMAGE_LAYOUT_GENERAL;
}

// Chooses among eight variants by divisor, multisampling and supplied normals. Divisor 2 with 4
// samples and supplied normals gives kPrepareMultiFullSupplied, while divisor 1 with 1 sample and
// none gives kPrepareSingle.
uint32_t prepare_pipeline(uint32_t divisor, uint32_t samples, bool supplied) {
  const bool multi = samples > 1;
  if (divisor == 1) {
    if (supplied) return multi ? kPrepareMultiSupplied : kPrepareSingleSupplied;
    return multi ? kPrepareMulti : kPrepareSingle;
  }
  if (supplied) return multi ? kPrepareMultiFullSupplied : kPrepareSingleFullSupplied;
  return multi ? kPrepareMultiFull : kPrepareSingleFull;
}

}  // namespace

// Builds one pipeline per kernel row, all sharing pipeline_layout_, which must exist before this
// runs. A failure throws, leaving the pipelines made so far in pipelines_.
void GtaoContext::create_pipelines() {
  const auto kernels = gtao_kernels();
  for (uint32_t i = 0; i < kGtaoPipelineCount; ++i) {
    VkShaderModule module = VK_NULL_HANDLE;
    if (VkResult r = create_shader_module(api_, device_, kernels[i].words, module); r != VK_SUCCESS)
      vulkan_failure("shader module", r);
    auto info = make_struct<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
    info.stage = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
    info.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
    info.stage.module = module;
    info.stage.pName = kernels[i].entry;
    info.layout = pipeline_layout_;
    const VkResult r = create_compute_pipelines_(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipelines_[i]);
    // The module is needed only while the pipeline is being created. Destroying it before the
    // result is checked keeps it from leaking when vulkan_failure throws.
    api_.vkDestroyShaderModule(device_, module, nullptr);
    if (r != VK_SUCCESS) vulkan_failure("compute pipeline", r);
  }
}

// Rewrites the sets that the next recording will bind, from the kSets table and the caller's
// views. Vulkan forbids updating a set that a pending command buffer uses, so the previous
// evaluation from this context must have finished on the GPU.
void GtaoContext::write_descriptor_sets(VkImageView depth, VkImageLayout depth_layout, VkImageView supplied) {
  const bool divided = extents_.divisor > 1;
  const uint32_t passes = ao_scene_.denoise_passes;
  // Denoise pass 0 writes A5, pass 1 writes A3, and so on in turn. With three passes the result is
  // in A5 and A3 is the other image; with two it is the reverse.
  const bool final_a5 = gtao_denoise_final(passes) == GtaoDenoiseImage::A5;
  const uint32_t final_image = final_a5 ? kA5 : kA3;
  const uint32_t other_image = final_a5 ? kA3 : kA5;
  const auto resolve = [&](uint32_t index) {
    if (index == kFinal) return final_image;
    if (index == kOther) return other_image;
    return index;
  };
  // These conditions must match the branches in record_gtao, since a set skipped here keeps its
  // old descriptors and must not be bound. Skipping is also necessary: the F images exist only
  // above divisor 1, and without their views the storage lookup would throw.
  const auto used = [&](uint32_t set) {
    switch (set) {
      case 0:
      case 2:
        return !divided;
      case 4:
        return passes >= 1;
      case 5:
        return passes >= 2;
      case 6:
      case 7:
        return ao_scene_.smooth_radius != 0;
      case 8:
      case 9:
      case 10:
      case 11:
        return divided;
      default:
        return true;
    }
  };

  std::vector<VkDescriptorImageInfo> infos;
  // The writes keep pointers into infos and buffers until the update call, so neither vector may
  // reallocate. Sixteen per set is enough: a set has at most one sampler, five sampled images,
  // five storage images from binding 4 on and one at binding 11.
  infos.reserve(kGtaoDescriptorSetCount * 16);
  std::vector<VkDescriptorBufferInfo> buffers;
  buffers.reserve(kGtaoDescriptorSetCount);
  std::vector<VkWriteDescriptorSet> writes;
  const auto write = [&](VkDescriptorSet set, uint32_t binding, VkDescriptorType type,
                         const VkDescriptorImageInfo& info) {
    infos.push_back(info);
    auto w = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    w.pImageInfo = &infos.back();
    writes.push_back(w);
  };
  const auto sampled = [&](VkDescriptorSet set, uint32_t binding, uint32_t index) {
    if (index == kNoImage) return;
    VkImageView view = VK_NULL_HANDLE;
    // Working images are sampled in this layout, so record_gtao must transition each one before
    // the dispatch that reads it. The supplied-normal attachment gets no barrier here and must
    // arrive in this layout too.
    VkImageLayout layout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
    if (index == kDepthAttachment) {
      view = depth;
      layout = depth_layout;
    } else if (index == kSuppliedAttachment) {
      // Without supplied normals the binding is not read, but it still
      // names a live view: the last record's attachment may be gone, and a
      // bound set must not keep a destroyed view.
      view = supplied != VK_NULL_HANDLE ? supplied : images_[kA5].sampled_view;
    } else {
      view = images_[resolve(index)].sampled_view;
    }
    if (view == VK_NULL_HANDLE) return;
    write(set, binding, VK_DESCRIPTOR_TYPE_SAMPLED_IMAGE, {VK_NULL_HANDLE, view, layout});
  };
  // Storage descriptors cover a single mip and expect the general layout. The checked lookup
  // throws if the image has fewer mips than the plan asks for.
  const auto storage = [&](VkDescriptorSet set, uint32_t binding, uint32_t index, uint32_t mip) {
    if (index == kNoImage) return;
    write(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE,
          {VK_NULL_HANDLE, images_[resolve(index)].storage_views.at(mip), VK_IMAGE_LAYOUT_GENERAL});
  };

  for (uint32_t s = 0; s < kGtaoDescriptorSetCount; ++s) {
    if (!used(s)) continue;
    const SetPlan& plan = kSets[s];
    const VkDescriptorSet set = sets_[s];
    // Both parameter blocks share one buffer: block 0 starts at offset 0 and block 1 at stride_,
    // so with a stride of 256 the full-resolution sets read from byte 256.
    buffers.push_back({uniform_buffer_, plan.block * stride_, sizeof(GtaoParamsBlock)});
    auto w = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
    w.dstSet = set;
    w.dstBinding = 0;
    w.descriptorCount = 1;
    w.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    w.pBufferInfo = &buffers.back();
    writes.push_back(w);
    write(set, 1, VK_DESCRIPTOR_TYPE_SAMPLER, {sampler_, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED});
    sampled(set, 2, plan.b2);
    sampled(set, 3, plan.b3);
    sampled(set, 9, plan.b9);
    sampled(set, 10, plan.b10);
    sampled(set, 12, plan.b12);
    // The table has room for two storage images from binding 4, so the prefilter's five outputs,
    // A1's mips 0 to 4 at bindings 4 to 8, are written by this loop instead.
    if (s == kPrefilterSet) {
      for (uint32_t mip = 0; mip < 5; ++mip) storage(set, 4 + mip, kA1, mip);
    } else {
      storage(set, 4, plan.storage[0], 0);
      storage(set, 5, plan.storage[1], 0);
    }
    storage(set, 11, plan.b11, 0);
  }
  api_.vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
}

// Moves every mip of a working image to the given layout and makes earlier compute writes visible
// to the next kernel. The layout is tracked as commands are recorded, not as they execute, so
// command buffers must be submitted in recording order.
void GtaoContext::transition(VkCommandBuffer command, GtaoImageIndex index, VkImageLayout layout) {
  GtaoImage& image = images_[index];
  // A new image has no contents to keep and no earlier access to wait for, so its first barrier
  // needs no source access mask.
  const bool from_undefined = image.layout == VK_IMAGE_LAYOUT_UNDEFINED;
  auto barrier = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  barrier.srcAccessMask = from_undefined ? 0 : (VK_ACCESS_SHADER_READ_BIT | VK_ACCESS_SHADER_WRITE_BIT);
  barrier.dstAccessMask = layout == VK_IMAGE_LAYOUT_GENERAL ? VK_ACCESS_SHADER_WRITE_BIT : VK_ACCESS_SHADER_READ_BIT;
  barrier.oldLayout = image.layout;
  barrier.newLayout = layout;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image.image;
  barrier.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, image.mips, 0, 1};
  api_.vkCmdPipelineBarrier(command,
                            from_undefined ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT,
                            VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0, nullptr, 1, &barrier);
  image.layout = layout;
}

void GtaoContext::dispatch(VkCommandBuffer command, uint32_t pipeline, uint32_t set, uint32_t groups_x,
                           uint32_t groups_y) {
  api_.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_COMPUTE, pipelines_[pipeline]);
  api_.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_COMPUTE, pipeline_layout_, 0, 1, &sets_[set], 0,
                               nullptr);
  cmd_dispatch_(command, groups_x, groups_y, 1);
}

// Query 0 is taken at the top of the pipe as the start mark; the later ones at the bottom, once
// preceding work has finished. Without a query pool this does nothing, so callers need not check.
void GtaoContext::timestamp(VkCommandBuffer command, uint32_t query) {
  if (query_pool_ == VK_NULL_HANDLE) return;
  cmd_write_timestamp_(command, query == 0 ? VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT : VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT,
                       query_pool_, query);
}

bool GtaoContext::record_gtao(VkCommandBuffer command, VkImageView depth, VkImageLayout depth_layout,
                              uint32_t samples, VkImageView supplied) {
  // Everything is checked before the first command or parameter write, so a refusal leaves the
  // command buffer and the blocks untouched.
  if (!configured_ || command == VK_NULL_HANDLE || depth == VK_NULL_HANDLE || !gtao_sample_count_valid(samples) ||
      !depth_layout_accepted(depth_layout)) {
    log_message(LogLevel::Error, "GTAO record refused: invalid source or unconfigured effect");
    return false;
  }
  const GtaoExtents& e = extents_;
  const bool divided = e.divisor > 1;
  const bool has_supplied = supplied != VK_NULL_HANDLE;
  mapped_block(0).sample_count = samples;
  // Above divisor 1 the AO-resolution normals in A2 come from downsampling F2, so block 0 sets the
  // flag whether or not the caller supplied any. Block 1 keeps the caller's real answer for the
  // full-resolution kernels.
  mapped_block(0).supplied_normals = (has_supplied || divided) ? 1u : 0u;
  mapped_block(1).sample_count = samples;
  mapped_block(1).supplied_normals = has_supplied ? 1u : 0u;
  write_descriptor_sets(depth, depth_layout, supplied);

  // Queries must be reset before they are written again, and the reset is only allowed outside a
  // render pass.
  if (query_pool_ != VK_NULL_HANDLE) cmd_reset_query_pool_(command, query_pool_, 0, kGtaoTimingGroups + 1);
  timestamp(command, 0);

  constexpr VkImageLayout kGeneral = VK_IMAGE_LAYOUT_GENERAL;
  constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Integer division drops a remainder, so full coverage relies on the padded sizes being
  // multiples of the group footprint. A padded 1920x1088 gives 240x136 groups here and 120x68 for
  // the prefilter.
  const uint32_t ao_x = e.padded_ao_width / 8;
  const uint32_t ao_y = e.padded_ao_height / 8;
  const uint32_t full_x = e.padded_full_width / 8;
  const uint32_t full_y = e.padded_full_height / 8;

  if (!divided) {
    transition(command, kA0, kGeneral);
    transition(command, kA6, kGeneral);
    dispatch(command, prepare_pipeline(1, samples, has_supplied), 0, ao_x, ao_y);
  } else {
    // At larger divisors, prepare and normals run at full resolution and the downsample then fills
    // A0 and A2. All six outputs go to general first, and each is made readable before a later
    // kernel samples it.
    for (GtaoImageIndex index : {kF0, kF1, kF3, kF2, kA0, kA2}) transition(command, index, kGeneral);
    dispatch(command, prepare_pipeline(e.divisor, samples, has_supplied), 8, full_x, full_y);
    for (GtaoImageIndex index : {kF0, kF1, kF3}) transition(command, index, kRead);
    dispatch(command, kNormals, 9, full_x, full_y);
    transition(command, kF2, kRead);
    dispatch(command, kDownsample, 10, ao_x, ao_y);
  }
  timestamp(command, 1);

  transition(command, kA0, kRead);
  transition(command, divided ? kA2 : kA6, kRead);
  transition(command, kA1, kGeneral);
  dispatch(command, kPrefilter, 1, e.padded_ao_width / 16, e.padded_ao_height / 16);
  timestamp(command, 2);
  transition(command, kA1, kRead);

  if (!divided) {
    transition(command, kA2, kGeneral);
    dispatch(command, kNormals, 2, ao_x, ao_y);
    timestamp(command, 3);
    transition(command, kA2, kRead);
  } else {
    // Normals were already made inside the first group on this path. The stamp is still written,
    // because one unwritten query would keep the whole readback not ready; the group just measures
    // almost nothing.
    timestamp(command, 3);
  }

  transition(command, kA3, kGeneral);
  transition(command, kA4, kGeneral);
  // Quality must stay within 0 to 3: a value of 4 would land on index 8, the last-denoise kernel.
  dispatch(command, kMainQuality0 + ao_scene_.quality, 3, ao_x, ao_y);
  timestamp(command, 4);
  transition(command, kA3, kRead);
  transition(command, kA4, kRead);

  const uint32_t passes = ao_scene_.denoise_passes;
  for (uint32_t i = 0; i < passes; ++i) {
    // Even passes use set 4 and write A5, odd passes use set 5 and write A3, so each pass samples
    // what the one before stored. Only the last pass uses the kDenoiseLast kernel. With zero
    // passes the loop records nothing and A3 keeps the main kernel's output.
    const GtaoImageIndex output = i % 2 == 0 ? kA5 : kA3;
    transition(command, output, kGeneral);
    // Each invocation blurs a 2x4 block, so a workgroup's 32 rows may reach
    // past the padded image; the kernel stores none of those.
    dispatch(command, i + 1 == passes ? kDenoiseLast : kDenoiseIntermediate, 4 + i % 2, e.padded_ao_width / 16,
             (e.padded_ao_height + 31) / 32);
    transition(command, output, kRead);
  }
  timestamp(command, 5);

  if (ao_scene_.smooth_radius != 0) {
    const bool final_a5 = gtao_denoise_final(passes) == GtaoDenoiseImage::A5;
    // The first axis goes from the final image to the other one and the second goes back. The
    // smoothed result therefore ends in the same image as without smoothing, and the upsample set
    // needs no special case.
    const GtaoImageIndex outputs[2] = {final_a5 ? kA3 : kA5, final_a5 ? kA5 : kA3};
    const uint32_t step = gtao_smooth_step(e.ao_height, ao_scene_.smooth_radius);
    for (uint32_t axis = 0; axis < 2; ++axis) {
      const uint32_t settings[2] = {step, axis};
      api_.vkCmdPushConstants(command, pipeline_layout_, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(settings), settings);
      transition(command, outputs[axis], kGeneral);
      dispatch(command, kSmooth, 6 + axis, axis == 0 ? gtao_smooth_groups(e.ao_width, step) : ao_x,
               axis == 0 ? ao_y : gtao_smooth_groups(e.ao_height, step));
      transition(command, outputs[axis], kRead);
    }
  }
  timestamp(command, 6);

  if (divided) {
    transition(command, kF4, kGeneral);
    // Each invocation brings a 2x2 block up.
    dispatch(command, kUpsample, 11, e.padded_full_width / 16, e.padded_full_height / 16);
    transition(command, kF4, kRead);
  }
  timestamp(command, 7);

  recorded_ = true;
  log_message(LogLevel::Trace, "GTAO recorded: visible=%ux%u samples=%u timing_groups=%u quality=%u divisor=%u",
              e.ao_width, e.ao_height, samples, kGtaoTimingGroups, ao_scene_.quality, e.divisor);
  return true;
}

// Turns the eight stamps into seven durations. Without the wait flag the query returns at once,
// and an unfinished frame gives an invalid result, not an error.
GtaoTimings GtaoContext::read_gtao_timings() {
  GtaoTimings timings;
  if (query_pool_ == VK_NULL_HANDLE || !recorded_) return timings;
  uint64_t stamps[kGtaoTimingGroups + 1] = {};
  const VkResult r = get_query_pool_results_(device_, query_pool_, 0, kGtaoTimingGroups + 1, sizeof(stamps), stamps,
                                             sizeof(uint64_t), VK_QUERY_RESULT_64_BIT);
  if (r == VK_NOT_READY) return timings;
  if (r != VK_SUCCESS) {
    log_message(LogLevel::Error, "GTAO timing query failed: %d", static_cast<int>(r));
    return timings;
  }
  // Only the low timestamp_bits_ of a stamp count. Shifting a 64-bit value by 64 is undefined, so
  // that width gets its own full mask.
  const uint64_t mask = timestamp_bits_ >= 64 ? ~uint64_t{0} : (uint64_t{1} << timestamp_bits_) - 1;
  for (uint32_t i = 0; i < kGtaoTimingGroups; ++i) {
    // Masking the difference survives one counter wrap: with 8 valid bits, stamps 250 and 4 give
    // 10 ticks. The period is in nanoseconds per tick, so dividing by 1e6 yields milliseconds.
    const uint64_t ticks = (stamps[i + 1] - stamps[i]) & mask;
    timings.milliseconds[i] = static_cast<double>(ticks) * static_cast<double>(timestamp_period_) / 1e6;
  }
  timings.valid = true;
  return timings;
}

}  // namespace vorla::effects
