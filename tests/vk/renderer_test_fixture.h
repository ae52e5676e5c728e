/*
 * Opens a renderer's inner state to tests and runs them on a real Vulkan device that the renderer
 * did not create. The access struct holds no state; its static functions read or replace members
 * of the renderer passed in. The fixture owns the instance, device and command pool, lends the
 * device through that struct and takes it back before destroying it. A test calls `lend_device`
 * first, and `lend_recording_frame` after it if it records commands. `log_at` and `log` write and
 * read the scratch log that `count_lines` searches.
 */
#pragma once
// What the renderer's tests reach inside PrimitiveRenderer, and a fixture
// that lends the renderer a device on the machine's Vulkan driver as its
// session would, with the log going to a scratch folder.

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/vk/disk_cache.h"
#include "runtime/vk/primitive_renderer.h"
#include "tests/support/scratch.h"

namespace vorla::vk {

// Accessors that return a plain reference or pointer give the renderer's own member, so a write
// through them changes the renderer at once. Those that return a value give a snapshot, which does
// not follow later changes.
struct PrimitiveRendererTestAccess {
  static VulkanDispatch& api(PrimitiveRenderer& r) { return r.api_; }
  // Fills in the handles, memory properties and session id by hand. The query goes through the
  // renderer's own function table, so the instance functions must be loaded before this call.
  // Device limits are not read here; `capture_device_facts` does that.
  static void lend_device(PrimitiveRenderer& r, VkPhysicalDevice physical, VkDevice device) {
    r.physical_ = physical;
    r.device_ = device;
    r.api_.vkGetPhysicalDeviceMemoryProperties(physical, &r.memory_properties_);
    r.session_id_ = 7;
    r.ready_ = true;
  }
  static void set_ready(PrimitiveRenderer& r, bool ready) { r.ready_ = ready; }
  static VkDevice device(const PrimitiveRenderer& r) { return r.device_; }
  static void set_shader_constant_version(PrimitiveRenderer& r, uint64_t last) { r.shader_constant_version_ = last; }
  // The limits and strides the session takes from the device it selects.
  static void capture_device_facts(PrimitiveRenderer& r) {
    // Needs `lend_device` first, because it queries the physical device stored there. The queue
    // family properties passed on are all zero, so whatever the renderer derives from them is not
    // that of the real queue family.
    VkPhysicalDeviceProperties properties{};
    r.api_.vkGetPhysicalDeviceProperties(r.physical_, &properties);
    r.capture_device_facts(properties, VkQueueFamilyProperties{});
  }
  static void set_texture_limits(PrimitiveRenderer& r, uint32_t per_stage, uint32_t per_set, uint32_t resources) {
    r.per_stage_textures_ = per_stage;
    r.per_set_textures_ = per_set;
    r.per_stage_resources_ = resources;
  }
  static const std::array<VkDescriptorSetLayout, 3>& shader23_set_layouts(const PrimitiveRenderer& r) {
    return r.shader23_set_layouts_;
  }
  static const std::array<VkPipelineLayout, 3>& shader23_pipeline_layouts(const PrimitiveRenderer& r) {
    return r.shader23_pipeline_layouts_;
  }
  // Writable, so that a test can put the counter just below its end instead of making sets until
  // it gets there.
  static uint64_t& shader23_sampling_revision(PrimitiveRenderer& r) { return r.shader23_sampling_revision_; }
  static uint32_t shader23_texture_sets(const PrimitiveRenderer& r) { return r.shader23_texture_sets_; }
  static uint64_t shader23_slots_reused(const PrimitiveRenderer& r) { return r.shader23_slots_reused_; }
  static uint64_t shader23_slots_rebuilt(const PrimitiveRenderer& r) { return r.shader23_slots_rebuilt_; }
  static uint64_t shader23_uniform_reuses(const PrimitiveRenderer& r) { return r.shader23_statistics_.uniform_reuses; }
  static uint64_t shader23_rollovers(const PrimitiveRenderer& r) { return r.shader23_statistics_.rollovers; }
  // What the session's teardown destroys of the shader model 2/3 path.
  static void release_shader23(PrimitiveRenderer& r) {
    for (PrimitiveRenderer::FrameContext& frame : r.frames_) {
      // The references matter: the list holds wrappers around the frame's own members, so setting
      // `pool` to null clears the handle in the frame. With plain handles the list would hold
      // copies, and the frame would keep a handle to a destroyed pool.
      for (VkDescriptorPool& pool : {std::ref(frame.shader23_pool), std::ref(frame.shader23_mixed_pool)}) {
        // Destroying a pool also frees the descriptor sets allocated from it, so they need no call
        // of their own.
        if (pool != VK_NULL_HANDLE) r.api_.vkDestroyDescriptorPool(r.device_, pool, nullptr);
        pool = VK_NULL_HANDLE;
      }
      r.destroy_buffer(frame.shader23_uniforms);
    }
    r.release_shader23_layouts();
  }
  // Takes back a lent device so that the renderer's teardown leaves it alone.
  static void return_device(PrimitiveRenderer& r) {
    // The function table is left loaded. The fixture still calls through it after this, to destroy
    // the device and the instance.
    r.device_ = VK_NULL_HANDLE;
    r.physical_ = VK_NULL_HANDLE;
    r.ready_ = false;
  }
  static void begin_recording(PrimitiveRenderer& r, VkCommandBuffer command, uint64_t frame_serial) {
    // Only records that a recording is under way. The command buffer must already have been begun,
    // as `lend_recording_frame` does.
    r.active_frame().command = command;
    r.recording_ = true;
    r.frame_serial_ = frame_serial;
  }
  // Drops what the frame slots keep alive, as their completion would.
  static void release_frame_retention(PrimitiveRenderer& r) {
    // Goes over every frame slot and not just the active one. The device must be idle by then,
    // since this can drop the last reference to a resource that submitted commands still use.
    for (PrimitiveRenderer::FrameContext& frame : r.frames_) {
      frame.retained_images.clear();
      frame.retained_buffers.clear();
      frame.programmable_upload.reset();
    }
  }
  static VkPhysicalDeviceMemoryProperties& memory_properties(PrimitiveRenderer& r) { return r.memory_properties_; }
  static uint64_t* heap_usage(PrimitiveRenderer& r) { return r.heap_usage_; }
  static size_t tracked_blocks(const PrimitiveRenderer& r) { return r.memory_blocks_.size(); }
  static uint64_t cached_count(const PrimitiveRenderer& r) { return r.recycle_cached_count_; }
  static uint64_t cached_bytes(const PrimitiveRenderer& r) { return r.recycle_cached_bytes_; }
  static uint64_t hits(const PrimitiveRenderer& r) { return r.recycle_hits_; }
  static uint64_t evictions(const PrimitiveRenderer& r) { return r.recycle_evictions_; }
  static std::vector<VkBuffer> cached_handles(const PrimitiveRenderer& r) {
    std::vector<VkBuffer> handles;
    // Reads the occupied slots as one run from index 0 up to the cached count, in slot order. The
    // handles are plain copies and keep no buffer alive.
    for (size_t i = 0; i < r.recycle_cached_count_; ++i) handles.push_back(r.recycle_slots_[i]->handle);
    return handles;
  }
  static void release_render_passes(PrimitiveRenderer& r) { r.release_render_passes(); }
  static size_t render_pass_count(const PrimitiveRenderer& r) { return r.render_passes_.size(); }
  static size_t binding_cache_size(const PrimitiveRenderer& r) { return r.bindings_.size(); }
  static void request_depth_winner(PrimitiveRenderer& r) { r.depth_winner_requested_ = 1; }
  // As if the winner pass of `frame` had begun over `depth`, with `winners`
  // as its image.
  static void pair_depth_winner(PrimitiveRenderer& r, uint64_t frame, const ImageSlice& depth,
                                std::shared_ptr<ImageResource> winners) {
    // Sets the active and the complete mark together, so the pass looks finished. The image, level
    // and layer of `depth` are stored with the frame number, and together they describe what the
    // winners belong to.
    r.depth_winner_active_ = r.depth_winner_complete_ = 1;
    r.depth_winner_frame_ = frame;
    r.depth_winner_paired_image_ = depth.image;
    r.depth_winner_paired_level_ = depth.level;
    r.depth_winner_paired_layer_ = depth.layer;
    r.depth_winner_target_ = std::move(winners);
  }
  static const std::shared_ptr<PrimitiveRenderer::ModelShadowState>& model_shadow(const PrimitiveRenderer& r) {
    return r.model_shadow_;
  }
  static void set_soft_shadow_sampling(PrimitiveRenderer& r, bool on) { r.soft_shadow_sampling_ = on; }
  static uint64_t next_program_id(const PrimitiveRenderer& r) { return r.program_id_; }
  static uint64_t image_allocations(const PrimitiveRenderer& r) { return r.image_allocations_; }
  static uint64_t image_frees(const PrimitiveRenderer& r) { return r.image_frees_; }
  static uint64_t buffer_serial(const PrimitiveRenderer& r) { return r.buffer_serial_; }
  static float max_anisotropy(const PrimitiveRenderer& r) { return r.max_anisotropy_; }
  static void set_target(PrimitiveRenderer& r, uint32_t width, uint32_t height) {
    r.target_width_ = width;
    r.target_height_ = height;
  }
  static PrimitiveRenderer::FrameContext& active_frame(PrimitiveRenderer& r) { return r.active_frame(); }
  static uint8_t depth_winner_requested(const PrimitiveRenderer& r) { return r.depth_winner_requested_; }
  static uint8_t depth_winner_complete(const PrimitiveRenderer& r) { return r.depth_winner_complete_; }
  static void enable_gtao(PrimitiveRenderer& r) { r.gtao_.enabled = 1; }
  static void choose_physical_device(PrimitiveRenderer& r) {
    // A made-up handle that is merely not null, for tests that need a device to seem chosen. It
    // must not reach a driver call, which would treat it as a real object.
    r.physical_ = reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x1000});
  }
  static void set_effect_fragment(PrimitiveRenderer& r, VkShaderModule module) { r.effect_fragment_ = module; }
  static bool receiver_scope_open(const PrimitiveRenderer& r) { return r.native_receiver_scope_ != nullptr; }
  static std::shared_ptr<PrimitiveRenderer::NativeReceiverScope>& receiver_scope(PrimitiveRenderer& r) {
    return r.native_receiver_scope_;
  }
  // The checked access throws for a slot number out of range instead of reading past the frames.
  static PrimitiveRenderer::FrameContext& frame(PrimitiveRenderer& r, uint32_t slot) { return r.frames_.at(slot); }
  // A thread stays joinable after its function has returned, until it is joined. So true means
  // started and not yet joined, not necessarily still working.
  static bool worker_running(const PrimitiveRenderer& r) { return r.completion_thread_.joinable(); }
  // Runs `wait` in place of the completion worker's next fence wait.
  static void replace_next_fence_wait(PrimitiveRenderer& r, std::function<VkResult()> wait) {
    // The hook is replaced under the completion mutex, the same one that `wait_until_worker_done`
    // holds while it looks at a slot.
    std::lock_guard lock(r.completion_mutex_);
    r.next_fence_wait_for_testing_ = std::move(wait);
  }
  // Waits until the completion worker has finished the slot, leaving its
  // outcome for the renderer.
  static void wait_until_worker_done(PrimitiveRenderer& r, uint32_t slot) {
    std::unique_lock lock(r.completion_mutex_);
    // The condition is checked under the lock before waiting and after each wake-up, so a slot
    // that finished earlier returns at once and a stray wake-up does no harm. There is no timeout:
    // a slot that does not become ready blocks the test here.
    r.completion_done_.wait(lock, [&] { return r.frames_.at(slot).ready; });
  }
  static std::shared_ptr<DiskCache>& disk_cache(PrimitiveRenderer& r) { return r.disk_cache_; }
  static const std::string& pipeline_cache_key(const PrimitiveRenderer& r) { return r.pipeline_cache_key_; }
  static VkPipelineCache pipeline_cache(const PrimitiveRenderer& r) { return r.pipeline_cache_; }
  static const std::shared_ptr<AttachmentBinding>& current_binding(const PrimitiveRenderer& r) {
    return r.current_binding_;
  }
  static bool render_pass_open(const PrimitiveRenderer& r) { return r.render_pass_open_; }
  // The back end's effect option byte, which switches the sun passes on.
  static void set_effect_option(PrimitiveRenderer& r, uint8_t option) { r.effect_option_ = option; }
  static std::shared_ptr<PrimitiveRenderer::SunCompositePass>& sun_composite(PrimitiveRenderer& r) {
    // The reference belongs to the slot that is active at the time of the call. Once another slot
    // becomes active, it still points into the old one.
    return r.active_frame().sun_composite;
  }
  static const std::shared_ptr<PrimitiveRenderer::SunState>& sun_state(const PrimitiveRenderer& r) {
    return r.sun_state_;
  }
  // The slot itself, for a test that sets up the sun state before a capture.
  static std::shared_ptr<PrimitiveRenderer::SunState>& sun_state_slot(PrimitiveRenderer& r) { return r.sun_state_; }
  static uint64_t readback_bytes(const PrimitiveRenderer& r) { return r.readback_.capacity_bytes; }
  static const std::shared_ptr<PrimitiveRenderer::SunForwardState>& sun_forward(const PrimitiveRenderer& r) {
    return r.sun_forward_;
  }
  static void set_current_binding(PrimitiveRenderer& r, std::shared_ptr<AttachmentBinding> binding) {
    r.current_binding_ = std::move(binding);
  }
  static uint32_t target_width(const PrimitiveRenderer& r) { return r.target_width_; }
  static uint32_t target_height(const PrimitiveRenderer& r) { return r.target_height_; }
  static uint64_t completions_coalesced(const PrimitiveRenderer& r) { return r.completions_coalesced_; }
  static WsiPresenter* presenter(const PrimitiveRenderer& r) { return r.presenter_.get(); }
  static void set_format_support(PrimitiveRenderer& r, uint32_t d3d_format, bool supported) {
    r.format_support_[d3d_format] = supported;
  }
  // Texture binding and samplers.
  struct TextureCounters {
    size_t cached_samplers;
    uint64_t sampler_creates, sampler_hits, sampler_evictions, descriptor_creates, descriptor_hits, rollovers;
  };
  static TextureCounters texture_counters(const PrimitiveRenderer& r) {
    // The values are matched to the fields by position. Nearly all have the same type, so swapping
    // two would still compile and quietly exchange two counters.
    return {r.samplers_.size(), r.sampler_creates_,    r.sampler_hits_,     r.sampler_evictions_,
            r.descriptor_creates_, r.descriptor_hits_, r.texture_rollovers_};
  }
  static void set_non_seamless_cube_map(PrimitiveRenderer& r, bool supported) { r.non_seamless_cube_map_ = supported; }
  static void set_anisotropy_override(PrimitiveRenderer& r, bool on) { r.anisotropy_override_ = on; }
  // As a session on a device without the anisotropy feature, whatever its limit.
  static void set_max_anisotropy(PrimitiveRenderer& r, float maximum) { r.max_anisotropy_ = maximum; }
  static float lod_bias_limit(const PrimitiveRenderer& r) { return r.sampler_lod_bias_limit_; }
  static uint64_t texture_binding_generation(const PrimitiveRenderer& r) { return r.texture_binding_generation_; }
  // Pipelines and draw constants.
  struct PipelineCounters {
    size_t cached;
    uint64_t creates, evictions, constant_uploads, constant_reuses, draw_rollovers;
  };
  static PipelineCounters pipeline_counters(const PrimitiveRenderer& r) {
    // Filled by position as well, so the order must stay that of the fields above.
    return {r.legacy_pipelines_.size(), r.legacy_pipeline_creates_, r.legacy_pipeline_evictions_,
            r.constant_uploads_,        r.constant_reuses_,         r.draw_rollovers_};
  }
  static uint32_t draw_constant_stride(const PrimitiveRenderer& r) { return r.draw_constant_stride_; }
  // Writable, so that a test can set a small capacity and reach eviction with few pipelines.
  static size_t& legacy_pipeline_capacity(PrimitiveRenderer& r) { return r.legacy_pipeline_capacity_; }
};

namespace testing {

// Counts lines and not occurrences: a line that holds the needle twice counts once, so "a", "b"
// and "a a" give 2 for the needle "a". A needle that spans a line break is not found, and an empty
// needle matches each line.
inline size_t count_lines(const std::string& text, const std::string& needle) {
  size_t count = 0;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (line.find(needle) != std::string::npos) ++count;
  return count;
}

// A fresh renderer with the log in a scratch folder at `log_level`.
class RendererFixture : public ::testing::Test {
 protected:
  using Access = PrimitiveRendererTestAccess;

  void SetUp() override { log_at(3); }
  // Takes things down from the inside out. A test that lent no device has a null `device_` and
  // skips the block, and the null checks also let a setup that failed halfway be cleaned up as far
  // as it got.
  void TearDown() override {
    if (device_ != VK_NULL_HANDLE) {
      // Nothing may be destroyed while the device still works with it, so this comes before the
      // pool, the retained resources and the passes go.
      api().vkDeviceWaitIdle(device_);
      // Destroying the pool frees the command buffer that `lend_recording_frame` allocated from
      // it.
      if (command_pool_ != VK_NULL_HANDLE) api().vkDestroyCommandPool(device_, command_pool_, nullptr);
      Access::release_frame_retention(*renderer_);
      Access::release_render_passes(*renderer_);
      Access::release_shader23(*renderer_);
      renderer_->release_recycled_buffers();
      // Checked only after the retained, shader and recycled resources were let go, so a block
      // left now is held by something else, such as a reference in the test. It is an expectation
      // and not an assertion so that the device is still destroyed afterwards.
      EXPECT_EQ(Access::tracked_blocks(*renderer_), 0u) << "a buffer or image outlived the test";
      // The renderer is a member and is destroyed after this function. It must have forgotten the
      // device by then, or its own teardown would use a destroyed one.
      Access::return_device(*renderer_);
      api().vkDestroyDevice(device_, nullptr);
    }
    if (instance_ != VK_NULL_HANDLE) api().vkDestroyInstance(instance_, nullptr);
    // Comes before the scratch folder goes, since the members are destroyed after this function
    // returns.
    configure_logging(nullptr, nullptr, nullptr);
  }

  // Writes a new settings file and sets logging up from it, so a test can call it again for
  // another level. `vulkan_section` is placed as it is under its heading; several settings need
  // their own line breaks. A failed assertion leaves only this function, and a caller other than
  // `SetUp` runs on unless it checks.
  void log_at(int level, const std::string& vulkan_section = "") {
    vorla::testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=" + std::to_string(level) +
                                                          "\r\n[Vulkan]\r\n" + vulkan_section);
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  // Reads the file afresh at each call, so a text kept from an earlier call lacks the lines
  // written since.
  std::string log() const { return vorla::testing::read_file(folder_ / "VORLA.log"); }
  VulkanDispatch& api() { return Access::api(*renderer_); }

  // A device on the first physical device, lent to the renderer.
  void lend_device() {
    // The order is fixed by Vulkan: the loader gives the function that creates the instance, the
    // instance gives those that create the device, and the device gives the rest. The handles are
    // stored in members as soon as they exist, so `TearDown` finds them after an early failure.
    ASSERT_TRUE(api().load_loader());
    auto app = make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
    app.apiVersion = VK_API_VERSION_1_0;
    auto instance_info = make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
    instance_info.pApplicationInfo = &app;
    ASSERT_EQ(api().vkCreateInstance(&instance_info, nullptr, &instance_), VK_SUCCESS);
    ASSERT_TRUE(api().load_instance_functions(instance_));
    // Room for one device. With more in the machine the driver fills in the first and answers
    // VK_INCOMPLETE, which is as good as success here. With none it can succeed and set the count
    // to 0, so the count is checked too.
    uint32_t count = 1;
    VkPhysicalDevice physical = VK_NULL_HANDLE;
    const VkResult enumerated = api().vkEnumeratePhysicalDevices(instance_, &count, &physical);
    ASSERT_TRUE(enumerated == VK_SUCCESS || enumerated == VK_INCOMPLETE);
    ASSERT_EQ(count, 1u);
    const float priority = 1.0f;
    auto queue_info = make_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
    queue_info.queueCount = 1;
    queue_info.pQueuePriorities = &priority;
    // One queue is requested, and no features or extensions are named here. Tests must not count
    // on optional abilities merely because the physical device reports them.
    auto device_info = make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
    device_info.queueCreateInfoCount = 1;
    device_info.pQueueCreateInfos = &queue_info;
    ASSERT_EQ(api().vkCreateDevice(physical, &device_info, nullptr, &device_), VK_SUCCESS);
    ASSERT_TRUE(api().load_device_functions(device_));
    Access::lend_device(*renderer_, physical, device_);
  }

  // A command buffer in recording state, lent to the active frame slot.
  void lend_recording_frame(uint64_t frame_serial = 1) {
    // Needs a lent device. The fixture has room for one pool, so a test calls this once; a second
    // call would overwrite the handle that `TearDown` destroys.
    auto pool_info = make_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    ASSERT_EQ(api().vkCreateCommandPool(device_, &pool_info, nullptr, &command_pool_), VK_SUCCESS);
    auto allocate = make_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    allocate.commandPool = command_pool_;
    allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    allocate.commandBufferCount = 1;
    VkCommandBuffer command = VK_NULL_HANDLE;
    ASSERT_EQ(api().vkAllocateCommandBuffers(device_, &allocate, &command), VK_SUCCESS);
    auto begin = make_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    // Begun here because the renderer is only told that a recording is open and does not start one
    // itself.
    ASSERT_EQ(api().vkBeginCommandBuffer(command, &begin), VK_SUCCESS);
    Access::begin_recording(*renderer_, command, frame_serial);
  }

  // Declared first and so destroyed last, after the renderer that may still write to the log in
  // it.
  vorla::testing::ScratchFolder folder_;
  // The object is large; tests keep it off the stack as the back end does.
  std::unique_ptr<PrimitiveRenderer> renderer_ = std::make_unique<PrimitiveRenderer>();
  // Null means not created. `TearDown` decides by these three handles what there is to destroy.
  VkInstance instance_ = VK_NULL_HANDLE;
  VkDevice device_ = VK_NULL_HANDLE;
  VkCommandPool command_pool_ = VK_NULL_HANDLE;
};

}  // namespace testing
}  // namespace vorla::vk
