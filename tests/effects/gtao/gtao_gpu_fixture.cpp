/*
 * Runs the ambient-occlusion effect on a Vulkan device and brings its results back to the CPU.
 * Scenes are computed as ray and plane intersections, drawn into a depth attachment, fed to the
 * effect, and read back as texels or as a composited picture that can be compared with a stored
 * PNG. One shared object owns the device and a single command buffer, and every submission waits
 * for the device to go idle, so results are ready when a call returns. Callers configure the
 * context first, then make the depth attachment, evaluate, and finally read or composite.
 */
#include "tests/effects/gtao/gtao_gpu_fixture.h"

#include <windows.h>

#include <objbase.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "runtime/core/log_setup.h"
#include "runtime/core/log_testing.h"
#include "runtime/effects/gtao/gtao_kernels.h"
#include "runtime/effects/gtao/gtao_vulkan.h"
#include "samples/common/png_reader.h"
#include "samples/common/png_writer.h"
#include "tests/support/scratch.h"

#include "scene_values_fragment.spv.inc"

namespace vorla::effects::testing {
namespace {

using vk::make_struct;

// Height of the camera above the floor in view units. The floor is the plane up . p = -kFloorDrop.
constexpr float kFloorDrop = 1.0f;

// Anything but VK_SUCCESS throws, including positive codes such as VK_INCOMPLETE, so a call that
// may return one of those has to be tested by hand.
void check(VkResult result, const char* what) {
  if (result != VK_SUCCESS) throw std::runtime_error(std::string(what) + " failed: " + std::to_string(result));
}

// The view ray through the centre of pixel (x, y) at view depth 1.
std::array<float, 3> ray(const DepthScene& scene, uint32_t x, uint32_t y) {
  // The half puts the ray through the pixel's centre. In a 64 pixel row, x = 0 gives u = 0.5 / 64
  // * 2 - 1 = -0.984; v is flipped because row 0 is the top of the picture while view y points up.
  const float u = (static_cast<float>(x) + 0.5f) / static_cast<float>(scene.width) * 2.0f - 1.0f;
  const float v = 1.0f - (static_cast<float>(y) + 0.5f) / static_cast<float>(scene.height) * 2.0f;
  return {u * scene.tan_half_fov, v * scene.tan_half_fov, 1.0f};
}

// The view depth where the ray meets the plane n . p = d, or 0 when it
// does not in front of the camera.
float plane_depth(const std::array<float, 3>& r, const std::array<float, 3>& n, float d) {
  // Solves n . (z r) = d for z. As r has a z component of 1, the factor is the view depth itself
  // and not the distance along the ray. A ray almost parallel to the plane is treated as a miss
  // before the division.
  const float along = n[0] * r[0] + n[1] * r[1] + n[2] * r[2];
  if (std::abs(along) < 1e-6f) return 0.0f;
  const float z = d / along;
  return z > 0.0f ? z : 0.0f;
}

// The two entries used do not depend on the field of view, so a tangent of 1 will do. The result
// is 0 at z = kNear and 1 at z = kFar; z must not be 0, which callers use for a miss.
float device_depth_of(float z) {
  const auto p = scene_projection(1.0f);
  return p[10] + p[14] / z;
}

// Fills the depth pixel by pixel with the nearest surface its ray meets. The camera looks down by
// pitch radians, and the planes are expressed in view space, so no camera matrix is needed.
DepthScene make_scene(float tan_half_fov, float pitch, bool wall) {
  DepthScene scene;
  scene.tan_half_fov = tan_half_fov;
  scene.depth.resize(size_t{scene.width} * scene.height);
  // World up and world forward seen from the pitched camera.
  const std::array<float, 3> up{0.0f, std::cos(pitch), -std::sin(pitch)};
  const std::array<float, 3> forward{0.0f, std::sin(pitch), std::cos(pitch)};
  // The wall stands where the floor crosses the middle row.
  const float wall_distance = kFloorDrop / std::tan(pitch);
  for (uint32_t y = 0; y < scene.height; ++y) {
    for (uint32_t x = 0; x < scene.width; ++x) {
      const auto r = ray(scene, x, y);
      float z = plane_depth(r, up, -kFloorDrop);
      if (wall) {
        // With a pitch of 30 degrees the middle ray meets the floor at z = 1 / sin 30 = 2. The
        // wall distance is 1 / tan 30 = 1.732, and 1.732 / cos 30 is 2 again, so floor and wall
        // meet in a crease at mid-height.
        const float wall_z = plane_depth(r, forward, wall_distance);
        // A depth of 0 means no hit and would win a plain comparison, so it is tested before the
        // nearer surface is chosen.
        if (wall_z > 0.0f && (z == 0.0f || wall_z < z)) z = wall_z;
      }
      // Misses and hits at or beyond the far plane get 1.0, the clear depth, and so count as
      // background.
      scene.depth[size_t{y} * scene.width + x] = z > 0.0f && z < kFar ? device_depth_of(z) : 1.0f;
    }
  }
  return scene;
}

}  // namespace

// Positive-Z perspective with depth from 0 at the near plane to 1 at the far one. Entry 11 copies
// view z into w, and the division by w turns p[10] z + p[14] into p[10] + p[14] / z. Both axes
// take the same tangent, which suits square pictures.
std::array<float, 16> scene_projection(float tan_half_fov) {
  std::array<float, 16> p{};
  p[0] = 1.0f / tan_half_fov;
  p[5] = 1.0f / tan_half_fov;
  p[10] = kFar / (kFar - kNear);
  p[11] = 1.0f;
  p[14] = -kNear * kFar / (kFar - kNear);
  return p;
}

// Inverts depth = p[10] + p[14] / z. For the clear depth of 1 the result is kFar, because p[10] -
// 1 equals kNear / (kFar - kNear).
float view_depth_of(float device_depth) {
  const auto p = scene_projection(1.0f);
  return p[14] / (device_depth - p[10]);
}

// Slices are spread evenly over screen directions, which spreads them
// unevenly around a view ray far off the axis, and one slice per pixel
// varies the more the steeper the surface: an open plane seen at a wide
// angle or a grazing one reads darker than open. The floor is seen through
// a narrow field of view (tangent 0.4), no ray more than 30 degrees off the
// axis, and at most 40 degrees from its normal.
DepthScene floor_scene() { return make_scene(0.4f, 1.3089969390f, false); }
// Pitched down by 30 degrees, with a tangent of 1, or 45 degrees to each side; the crease between
// floor and wall lies at the middle row.
DepthScene floor_and_wall_scene() { return make_scene(1.0f, 0.5235987756f, true); }
// Pitched down by only 10 degrees, while the view reaches 14 degrees above its axis (tangent
// 0.25). The topmost rows therefore look over the horizon and keep the clear depth.
DepthScene grazing_floor_scene() { return make_scene(0.25f, 0.1745329252f, false); }

// Starts from the effect's own defaults and sets what the tests depend on. The projection must use
// the tangent the scene was made with, or the positions rebuilt from depth would not lie on the
// scene's planes.
GtaoSceneParams scene_params(const DepthScene& scene, uint32_t divisor, uint32_t quality) {
  GtaoSceneParams s = init_gtao_scene_params();
  s.width = scene.width;
  s.height = scene.height;
  const auto p = scene_projection(scene.tan_half_fov);
  std::copy(p.begin(), p.end(), s.projection);
  s.radius = 0.5f;
  s.resolution_divisor = divisor;
  s.quality = quality;
  s.denoise_passes = 3;
  s.smooth_radius = 1;
  return s;
}

// Created on first use and then kept for all tests. If the constructor throws, the static stays
// uninitialised, so the next call tries again and each test reports the failure for itself.
GtaoGpu& GtaoGpu::shared() {
  static GtaoGpu* gpu = [] {
    auto* made = new GtaoGpu();
    // Released before the process ends, while the driver is still there.
    struct Release : ::testing::Environment {
      // Google Test takes ownership of the environment object and calls TearDown once the tests
      // have run; nothing else deletes the shared object.
      explicit Release(GtaoGpu* g) : gpu(g) {}
      void TearDown() override { delete gpu; }
      GtaoGpu* gpu;
    };
    ::testing::AddGlobalTestEnvironment(new Release(made));
    return made;
  }();
  return *gpu;
}

// Logging is set up first so that the lines of device and context creation reach the file that
// log() reads. The context and composite come last, since they need the loaded function table and
// the device. Failures are thrown, which the test fixtures catch as a failed SetUp.
GtaoGpu::GtaoGpu() {
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  const std::filesystem::path& log_folder = log_folder_.path();
  // The tests count [DEBUG] lines, so the level written here has to let those through.
  vorla::testing::write_file(log_folder / "VORLA.ini",
                             "[Diagnostics]\r\nLogLevel=4\r\n[Vulkan]\r\nAllowCpuDevice=1\r\n");
  if (!configure_logging((log_folder / "VORLA.ini").wstring().c_str(), (log_folder / "VORLA.log").wstring().c_str(),
                         log_folder.wstring().c_str()))
    throw std::runtime_error("logging");
  if (!api_.load_loader()) throw std::runtime_error("Vulkan loader");
  auto app = make_struct<VkApplicationInfo>(VK_STRUCTURE_TYPE_APPLICATION_INFO);
  app.apiVersion = VK_API_VERSION_1_0;
  auto instance_info = make_struct<VkInstanceCreateInfo>(VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO);
  instance_info.pApplicationInfo = &app;
  check(api_.vkCreateInstance(&instance_info, nullptr, &instance_), "vkCreateInstance");
  if (!api_.load_instance_functions(instance_)) throw std::runtime_error("instance functions");
  // Room for one device only, so the first one listed is taken. With more present the call returns
  // VK_INCOMPLETE, which is accepted below as well.
  uint32_t count = 1;
  const VkResult enumerated = api_.vkEnumeratePhysicalDevices(instance_, &count, &physical_);
  if ((enumerated != VK_SUCCESS && enumerated != VK_INCOMPLETE) || count == 0)
    throw std::runtime_error("no physical device");
  uint32_t families = 0;
  api_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, nullptr);
  std::vector<VkQueueFamilyProperties> properties(families);
  api_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, properties.data());
  family_ = UINT32_MAX;
  // The loop condition also tests family_, so the first suitable family ends the search. Both bits
  // are required of one family because the depth writer and composite draw while the effect
  // dispatches compute work, all in the same command buffer and queue.
  for (uint32_t i = 0; i < families && family_ == UINT32_MAX; ++i)
    if ((properties[i].queueFlags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT)) ==
        (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT))
      family_ = i;
  if (family_ == UINT32_MAX) throw std::runtime_error("no graphics and compute family");
  const float priority = 1.0f;
  auto queue_info = make_struct<VkDeviceQueueCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO);
  queue_info.queueFamilyIndex = family_;
  queue_info.queueCount = 1;
  queue_info.pQueuePriorities = &priority;
  auto device_info = make_struct<VkDeviceCreateInfo>(VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO);
  device_info.queueCreateInfoCount = 1;
  device_info.pQueueCreateInfos = &queue_info;
  check(api_.vkCreateDevice(physical_, &device_info, nullptr, &device_), "vkCreateDevice");
  if (!api_.load_device_functions(device_)) throw std::runtime_error("device functions");
  api_.vkGetDeviceQueue(device_, family_, 0, &queue_);
  auto pool_info = make_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  // The single command buffer is begun again for each run. Beginning one that was already recorded
  // resets it implicitly, which Vulkan permits only for pools created with this flag.
  pool_info.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pool_info.queueFamilyIndex = family_;
  check(api_.vkCreateCommandPool(device_, &pool_info, nullptr, &pool_), "vkCreateCommandPool");
  auto allocate = make_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  allocate.commandPool = pool_;
  allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  allocate.commandBufferCount = 1;
  check(api_.vkAllocateCommandBuffers(device_, &allocate, &command_), "vkAllocateCommandBuffers");
  create_depth_writer();
  create_color_target_pass();
  context_ = std::make_unique<GtaoContext>(api_, physical_, device_, family_);
  composite_ = std::make_unique<GtaoComposite>(device_, api_);
}

// Waits for the device, then releases everything made from it before the device itself, and the
// instance last. The writer's descriptor set and the command buffer are not freed one by one; they
// go with their pools. Logging is shut down at the very end, so that release messages are still
// written, and before the log_folder_ member is destroyed.
GtaoGpu::~GtaoGpu() {
  api_.vkDeviceWaitIdle(device_);
  composite_.reset();
  context_.reset();
  // Images that were never made hold null handles, which destroy skips.
  for (GpuImage* image : {&depth_values_, &normal_values_, &depth_, &normals_, &color_}) destroy(*image);
  if (depth_framebuffer_ != VK_NULL_HANDLE) api_.vkDestroyFramebuffer(device_, depth_framebuffer_, nullptr);
  if (color_framebuffer_ != VK_NULL_HANDLE) api_.vkDestroyFramebuffer(device_, color_framebuffer_, nullptr);
  for (auto& [samples, pipeline] : depth_pipelines_) api_.vkDestroyPipeline(device_, pipeline, nullptr);
  for (auto& [samples, pass] : depth_passes_) api_.vkDestroyRenderPass(device_, pass, nullptr);
  api_.vkDestroyRenderPass(device_, color_pass_, nullptr);
  api_.vkDestroyShaderModule(device_, writer_vertex_, nullptr);
  api_.vkDestroyShaderModule(device_, writer_fragment_, nullptr);
  api_.vkDestroySampler(device_, writer_sampler_, nullptr);
  api_.vkDestroyDescriptorPool(device_, writer_pool_, nullptr);
  api_.vkDestroyPipelineLayout(device_, writer_layout_, nullptr);
  api_.vkDestroyDescriptorSetLayout(device_, writer_set_layout_, nullptr);
  api_.vkDestroyCommandPool(device_, pool_, nullptr);
  api_.vkDestroyDevice(device_, nullptr);
  api_.vkDestroyInstance(instance_, nullptr);
  configure_logging(nullptr, nullptr, nullptr);
}

std::string GtaoGpu::log() const { return vorla::testing::read_file(log_folder_ / "VORLA.log"); }

// Reads the file afresh and counts matches that do not overlap, over the whole process and not
// just the current test. The needle must not be empty, since the search position would then never
// advance.
size_t GtaoGpu::log_count(const std::string& needle) const {
  const std::string text = log();
  size_t found = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++found;
  return found;
}

// Records, submits and waits until the device is idle. Callers may thus free staging buffers or
// read mapped memory as soon as it returns. There is one command buffer, so the callback must not
// call run again, nor anything that does, such as upload or read_texels.
void GtaoGpu::run(const std::function<void(VkCommandBuffer)>& record) {
  const VkCommandBuffer command = command_;
  auto begin = make_struct<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  begin.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  check(api_.vkBeginCommandBuffer(command, &begin), "vkBeginCommandBuffer");
  record(command);
  check(api_.vkEndCommandBuffer(command), "vkEndCommandBuffer");
  auto submit = make_struct<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &command;
  check(api_.vkQueueSubmit(queue_, 1, &submit, VK_NULL_HANDLE), "vkQueueSubmit");
  check(api_.vkDeviceWaitIdle(device_), "vkDeviceWaitIdle");
}

// Takes the first memory type that the resource allows and that has all the required flags; with
// no flags required, the first allowed type wins. The result is returned unchecked, so callers
// wrap it in check.
VkResult GtaoGpu::allocate(const VkMemoryRequirements& requirements, VkMemoryPropertyFlags required,
                           VkDeviceMemory& out) {
  VkPhysicalDeviceMemoryProperties memory{};
  api_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory);
  auto info = make_struct<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  info.allocationSize = requirements.size;
  for (uint32_t i = 0; i < memory.memoryTypeCount; ++i) {
    if ((requirements.memoryTypeBits & (1u << i)) && (memory.memoryTypes[i].propertyFlags & required) == required) {
      info.memoryTypeIndex = i;
      break;
    }
  }
  return api_.vkAllocateMemory(device_, &info, nullptr, &out);
}

// The buffer stays mapped for its whole life. Its memory is host-coherent, so neither writes
// before a submission nor reads after one need a flush or an invalidate.
GpuBuffer GtaoGpu::make_buffer(VkDeviceSize bytes, VkBufferUsageFlags usage) {
  GpuBuffer b;
  auto info = make_struct<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  info.size = bytes;
  info.usage = usage;
  check(api_.vkCreateBuffer(device_, &info, nullptr, &b.buffer), "vkCreateBuffer");
  VkMemoryRequirements requirements{};
  api_.vkGetBufferMemoryRequirements(device_, b.buffer, &requirements);
  check(allocate(requirements, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, b.memory),
        "vkAllocateMemory");
  check(api_.vkBindBufferMemory(device_, b.buffer, b.memory, 0), "vkBindBufferMemory");
  check(api_.vkMapMemory(device_, b.memory, 0, VK_WHOLE_SIZE, 0, &b.mapped), "vkMapMemory");
  return b;
}

// Freeing the memory also ends its mapping. The struct is reset to empty, so a second call on it
// does nothing.
void GtaoGpu::destroy(GpuBuffer& b) {
  if (b.buffer != VK_NULL_HANDLE) api_.vkDestroyBuffer(device_, b.buffer, nullptr);
  if (b.memory != VK_NULL_HANDLE) api_.vkFreeMemory(device_, b.memory, nullptr);
  b = GpuBuffer{};
}

// Makes a 2D image with one level, one layer and a view of the given aspect. Its contents and
// layout are undefined until an upload, a clear or a render pass sets them.
GpuImage GtaoGpu::make_image(VkFormat format, uint32_t width, uint32_t height, uint32_t samples,
                             VkImageUsageFlags usage, VkImageAspectFlags aspect) {
  GpuImage image;
  image.width = width;
  image.height = height;
  auto info = make_struct<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  info.imageType = VK_IMAGE_TYPE_2D;
  info.format = format;
  info.extent = {width, height, 1};
  info.mipLevels = 1;
  info.arrayLayers = 1;
  // The Vulkan sample flags have the value of the count they stand for, so 4 becomes
  // VK_SAMPLE_COUNT_4_BIT; the count must be a power of two.
  info.samples = static_cast<VkSampleCountFlagBits>(samples);
  info.tiling = VK_IMAGE_TILING_OPTIMAL;
  info.usage = usage;
  check(api_.vkCreateImage(device_, &info, nullptr, &image.image), "vkCreateImage");
  VkMemoryRequirements requirements{};
  api_.vkGetImageMemoryRequirements(device_, image.image, &requirements);
  check(allocate(requirements, 0, image.memory), "vkAllocateMemory");
  check(api_.vkBindImageMemory(device_, image.image, image.memory, 0), "vkBindImageMemory");
  auto view = make_struct<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  view.image = image.image;
  view.viewType = VK_IMAGE_VIEW_TYPE_2D;
  view.format = format;
  view.subresourceRange = {aspect, 0, 1, 0, 1};
  check(api_.vkCreateImageView(device_, &view, nullptr, &image.view), "vkCreateImageView");
  return image;
}

// The view goes before the image and the image before its memory. Resetting the struct lets the
// same member be destroyed at the start of a call and filled again, even on first use when it is
// empty.
void GtaoGpu::destroy(GpuImage& image) {
  if (image.view != VK_NULL_HANDLE) api_.vkDestroyImageView(device_, image.view, nullptr);
  if (image.image != VK_NULL_HANDLE) api_.vkDestroyImage(device_, image.image, nullptr);
  if (image.memory != VK_NULL_HANDLE) api_.vkFreeMemory(device_, image.memory, nullptr);
  image = GpuImage{};
}

namespace {

// Waits on all commands on both sides, which costs speed but spares callers from naming stages.
// Only level 0 and layer 0 change layout; further levels of a mipmapped image are left as they
// are.
void image_barrier(const VulkanDispatch& api, VkCommandBuffer command, VkImage image, VkImageAspectFlags aspect,
                   VkImageLayout from, VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access) {
  auto barrier = make_struct<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  barrier.srcAccessMask = src_access;
  barrier.dstAccessMask = dst_access;
  barrier.oldLayout = from;
  barrier.newLayout = to;
  barrier.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  barrier.image = image;
  barrier.subresourceRange = {aspect, 0, 1, 0, 1};
  api.vkCmdPipelineBarrier(command, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, VK_PIPELINE_STAGE_ALL_COMMANDS_BIT, 0, 0,
                           nullptr, 0, nullptr, 1, &barrier);
}

constexpr VkAccessFlags kAnyAccess = VK_ACCESS_MEMORY_READ_BIT | VK_ACCESS_MEMORY_WRITE_BIT;

}  // namespace

// Fills a colour image from tightly packed texels and leaves it in final_layout. The size must
// cover the whole image, as the copy takes its extent from the image and not from the byte count.
void GtaoGpu::upload(const GpuImage& image, const void* bytes, VkDeviceSize size, VkImageLayout final_layout) {
  GpuBuffer staging = make_buffer(size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
  std::memcpy(staging.mapped, bytes, static_cast<size_t>(size));
  run([&](VkCommandBuffer command) {
    // Starting from the undefined layout discards the old contents, which is fine because the copy
    // overwrites every texel.
    image_barrier(api_, command, image.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, kAnyAccess);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {image.width, image.height, 1};
    api_.vkCmdCopyBufferToImage(command, staging.buffer, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    image_barrier(api_, command, image.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  final_layout, kAnyAccess, kAnyAccess);
  });
  destroy(staging);
}

// Sets up the parts of the depth writer that do not depend on the sample count: one descriptor set
// with the depth and normal values to draw, the layouts, a sampler and two shader modules. Passes
// and pipelines are made later, on demand, for each count.
void GtaoGpu::create_depth_writer() {
  const VkDescriptorSetLayoutBinding bindings[] = {
      {0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
      {1, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}};
  auto layout_info = make_struct<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  layout_info.bindingCount = 2;
  layout_info.pBindings = bindings;
  check(api_.vkCreateDescriptorSetLayout(device_, &layout_info, nullptr, &writer_set_layout_), "set layout");
  auto pipeline_layout = make_struct<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pipeline_layout.setLayoutCount = 1;
  pipeline_layout.pSetLayouts = &writer_set_layout_;
  check(api_.vkCreatePipelineLayout(device_, &pipeline_layout, nullptr, &writer_layout_), "pipeline layout");
  // Enough for the one set with its two bindings. The set is allocated once and rewritten for each
  // scene.
  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2};
  auto pool_info = make_struct<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &size;
  check(api_.vkCreateDescriptorPool(device_, &pool_info, nullptr, &writer_pool_), "descriptor pool");
  auto allocate = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  allocate.descriptorPool = writer_pool_;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &writer_set_layout_;
  check(api_.vkAllocateDescriptorSets(device_, &allocate, &writer_set_), "descriptor set");
  auto sampler = make_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  // Left at zero, the filters are nearest, so neighbouring depths are not blended across an edge.
  check(api_.vkCreateSampler(device_, &sampler, nullptr, &writer_sampler_), "sampler");
  // The composite's full-screen triangle serves the depth writer too.
  check(create_shader_module(api_, device_, gtao_composite_vertex_words(), writer_vertex_), "vertex module");
  check(create_shader_module(api_, device_, k_scene_values_fragment, writer_fragment_), "fragment module");
}

// Returns the pass for a sample count, making it on first request and keeping it until the
// destructor. The list is searched in order, which is enough for the few counts in use.
VkRenderPass GtaoGpu::depth_pass(uint32_t samples) {
  for (auto& [count, pass] : depth_passes_)
    if (count == samples) return pass;
  VkAttachmentDescription attachments[2]{};
  for (VkAttachmentDescription& a : attachments) {
    a.samples = static_cast<VkSampleCountFlagBits>(samples);
    // The old contents need not be loaded, since the full-screen triangle writes every pixel of
    // both attachments.
    a.loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  }
  attachments[0].format = VK_FORMAT_R8G8B8A8_UNORM;  // authored normals
  attachments[0].finalLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  attachments[1].format = VK_FORMAT_D32_SFLOAT;
  // This is the layout evaluate names when it hands the depth view to the effect, so the two must
  // change together.
  attachments[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
  const VkAttachmentReference color_reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  const VkAttachmentReference depth_reference{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &color_reference;
  subpass.pDepthStencilAttachment = &depth_reference;
  // Makes the depth and normal writes finish and become visible to compute shaders that read them
  // in a later submission.
  VkSubpassDependency after{};
  after.srcSubpass = 0;
  after.dstSubpass = VK_SUBPASS_EXTERNAL;
  after.srcStageMask = VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  after.dstStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  after.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT | VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  after.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  auto info = make_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  info.attachmentCount = 2;
  info.pAttachments = attachments;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  info.dependencyCount = 1;
  info.pDependencies = &after;
  VkRenderPass pass = VK_NULL_HANDLE;
  check(api_.vkCreateRenderPass(device_, &info, nullptr, &pass), "depth render pass");
  depth_passes_.emplace_back(samples, pass);
  return pass;
}

// Kept per sample count like the passes, because both the pipeline and the render pass it is made
// for fix that count.
VkPipeline GtaoGpu::depth_pipeline(uint32_t samples) {
  for (auto& [count, pipeline] : depth_pipelines_)
    if (count == samples) return pipeline;
  VkPipelineShaderStageCreateInfo stages[2];
  for (VkPipelineShaderStageCreateInfo& stage : stages)
    stage = make_struct<VkPipelineShaderStageCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO);
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = writer_vertex_;
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = writer_fragment_;
  stages[1].pName = "main";
  auto vertex_input =
      make_struct<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  auto assembly =
      make_struct<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  // The viewport is baked into the pipeline, so scenes drawn with it must be kSceneSize on each
  // side; a larger one would be filled only in part.
  const VkViewport viewport{0, 0, float(kSceneSize), float(kSceneSize), 0, 1};
  const VkRect2D scissor{{0, 0}, {kSceneSize, kSceneSize}};
  auto viewport_state =
      make_struct<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  viewport_state.viewportCount = 1;
  viewport_state.pViewports = &viewport;
  viewport_state.scissorCount = 1;
  viewport_state.pScissors = &scissor;
  auto raster =
      make_struct<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.lineWidth = 1.0f;
  auto multisample =
      make_struct<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  multisample.rasterizationSamples = static_cast<VkSampleCountFlagBits>(samples);
  auto depth =
      make_struct<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  depth.depthTestEnable = VK_TRUE;
  depth.depthWriteEnable = VK_TRUE;
  // Vulkan writes depth only while the depth test is enabled, so the test stays on and is set to
  // pass whatever the attachment held before.
  depth.depthCompareOp = VK_COMPARE_OP_ALWAYS;
  VkPipelineColorBlendAttachmentState normal_write{};
  normal_write.colorWriteMask = 0xF;
  auto blend = make_struct<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blend.attachmentCount = 1;
  blend.pAttachments = &normal_write;
  auto info = make_struct<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  info.stageCount = 2;
  info.pStages = stages;
  info.pVertexInputState = &vertex_input;
  info.pInputAssemblyState = &assembly;
  info.pViewportState = &viewport_state;
  info.pRasterizationState = &raster;
  info.pMultisampleState = &multisample;
  info.pDepthStencilState = &depth;
  info.pColorBlendState = &blend;
  info.layout = writer_layout_;
  info.renderPass = depth_pass(samples);
  VkPipeline pipeline = VK_NULL_HANDLE;
  check(api_.vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline), "depth pipeline");
  depth_pipelines_.emplace_back(samples, pipeline);
  return pipeline;
}

// Turns the scene into a depth attachment by drawing it, because buffer copies cannot fill a
// multisampled image. All images of the previous scene are replaced, so a reference returned
// earlier then refers to the new depth image. The authored normals are drawn in the same pass and
// can be reached through normal_attachment.
const GpuImage& GtaoGpu::depth_attachment(const DepthScene& scene, uint32_t samples,
                                          const std::vector<uint32_t>& normal_texels) {
  // The images, framebuffer and descriptor set below are about to be destroyed or rewritten, which
  // is allowed only once no submitted work uses them.
  api_.vkDeviceWaitIdle(device_);
  destroy(depth_values_);
  destroy(normal_values_);
  destroy(depth_);
  destroy(normals_);
  if (depth_framebuffer_ != VK_NULL_HANDLE) api_.vkDestroyFramebuffer(device_, depth_framebuffer_, nullptr);
  depth_values_ = make_image(VK_FORMAT_R32_SFLOAT, scene.width, scene.height, 1,
                             VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
  upload(depth_values_, scene.depth.data(), scene.depth.size() * sizeof(float),
         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  // No authored normal anywhere unless the case gives some.
  std::vector<uint32_t> normal_values = normal_texels;
  // An empty list becomes all zeroes and a short one is padded; zero alpha counts as no coverage.
  normal_values.resize(scene.depth.size(), 0u);
  normal_values_ = make_image(VK_FORMAT_R8G8B8A8_UNORM, scene.width, scene.height, 1,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
  upload(normal_values_, normal_values.data(), normal_values.size() * 4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  depth_ = make_image(VK_FORMAT_D32_SFLOAT, scene.width, scene.height, samples,
                      VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT,
                      VK_IMAGE_ASPECT_DEPTH_BIT);
  normals_ = make_image(VK_FORMAT_R8G8B8A8_UNORM, scene.width, scene.height, samples,
                        VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT, VK_IMAGE_ASPECT_COLOR_BIT);
  const VkImageView views[] = {normals_.view, depth_.view};
  auto framebuffer = make_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  framebuffer.renderPass = depth_pass(samples);
  framebuffer.attachmentCount = 2;
  framebuffer.pAttachments = views;
  framebuffer.width = scene.width;
  framebuffer.height = scene.height;
  framebuffer.layers = 1;
  check(api_.vkCreateFramebuffer(device_, &framebuffer, nullptr, &depth_framebuffer_), "depth framebuffer");
  const VkDescriptorImageInfo sources[] = {
      {writer_sampler_, depth_values_.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
      {writer_sampler_, normal_values_.view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  auto write = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
  write.dstSet = writer_set_;
  // Two descriptors written from binding 0 run on into binding 1, which Vulkan allows because both
  // bindings have the same type and shader stage. The order of sources must therefore match the
  // binding numbers.
  write.descriptorCount = 2;
  write.descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  write.pImageInfo = sources;
  api_.vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);
  const VkPipeline pipeline = depth_pipeline(samples);
  run([&](VkCommandBuffer command) {
    auto begin = make_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = depth_pass(samples);
    begin.framebuffer = depth_framebuffer_;
    begin.renderArea = {{0, 0}, {scene.width, scene.height}};
    api_.vkCmdBeginRenderPass(command, &begin, VK_SUBPASS_CONTENTS_INLINE);
    api_.vkCmdBindPipeline(command, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
    api_.vkCmdBindDescriptorSets(command, VK_PIPELINE_BIND_POINT_GRAPHICS, writer_layout_, 0, 1, &writer_set_, 0,
                                 nullptr);
    // Three vertices without a vertex buffer: the pipeline declares no vertex input, so the vertex
    // shader has to produce the triangle on its own.
    api_.vkCmdDraw(command, 3, 1, 0, 0);
    api_.vkCmdEndRenderPass(command);
  });
  return depth_;
}

// Returns what the effect answered, so a refusal comes back as false and the command buffer is
// still submitted. The context must be configured for the size of this depth image. A null
// supplied view means that no authored normals are given.
bool GtaoGpu::evaluate(const GpuImage& depth, uint32_t samples, VkImageView supplied) {
  bool recorded = false;
  run([&](VkCommandBuffer command) {
    recorded = context_->record_gtao(command, depth.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL, samples,
                                     supplied);
  });
  return recorded;
}

// Keeps the lowest byte of each 32-bit texel, which is where the term is stored; the other three
// bytes are dropped.
std::vector<uint8_t> GtaoGpu::read_ao(const GtaoImage& image, uint32_t width, uint32_t height) {
  std::vector<uint8_t> values;
  for (uint32_t word : read_words(image, width, height)) values.push_back(static_cast<uint8_t>(word & 0xFFu));
  return values;
}

// Reads the whole padded image and keeps its visible top-left part, so width and height must not
// exceed the image. Texels must be four bytes.
std::vector<uint32_t> GtaoGpu::read_words(const GtaoImage& image, uint32_t width, uint32_t height) {
  const std::vector<uint8_t> bytes = read_texels(image.image, image.width, image.height, 4);
  std::vector<uint32_t> values(size_t{width} * height);
  // Source rows are image.width apart and target rows width apart. For 50x30 visible in 64x32, row
  // 1 starts at byte 256 of the source and goes to element 50.
  for (uint32_t y = 0; y < height; ++y)
    std::memcpy(&values[size_t{y} * width], &bytes[(size_t{y} * image.width) * 4], size_t{width} * 4);
  return values;
}

// Copies level 0 of a colour image into host memory, with rows tightly packed. The image must be
// in the shader-read layout on entry, and width and height must be its full padded size for the
// row arithmetic in read_words to hold.
std::vector<uint8_t> GtaoGpu::read_texels(VkImage image, uint32_t width, uint32_t height, uint32_t texel_bytes) {
  const VkDeviceSize size = VkDeviceSize{width} * height * texel_bytes;
  GpuBuffer staging = make_buffer(size, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  run([&](VkCommandBuffer command) {
    // The image's owner tracks it in the shader-read layout; it goes back there.
    image_barrier(api_, command, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                  VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kAnyAccess, kAnyAccess);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    api_.vkCmdCopyImageToBuffer(command, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1, &copy);
    image_barrier(api_, command, image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                  VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kAnyAccess, kAnyAccess);
  });
  const auto* first = static_cast<const uint8_t*>(staging.mapped);
  // The texels are copied out first, because destroying the staging buffer ends the mapping they
  // are read from.
  std::vector<uint8_t> values(first, first + size);
  destroy(staging);
  return values;
}

// Makes a sampled image that can also be read back. The upload assumes four bytes per texel, so
// the format must have that size. The object keeps no record of the image; the caller has to
// destroy it.
GpuImage GtaoGpu::input_image(VkFormat format, uint32_t width, uint32_t height, const void* texels) {
  GpuImage image = make_image(format, width, height, 1,
                              VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                  VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                              VK_IMAGE_ASPECT_COLOR_BIT);
  upload(image, texels, VkDeviceSize{width} * height * 4, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  return image;
}

// The pass for the composite's target. It loads the existing colour instead of clearing it,
// because the composite blends with what is already there.
void GtaoGpu::create_color_target_pass() {
  VkAttachmentDescription color{};
  color.format = VK_FORMAT_B8G8R8A8_UNORM;
  color.samples = VK_SAMPLE_COUNT_1_BIT;
  color.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  color.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  color.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  color.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  // composite_over brings the target into this layout before the pass begins. The final layout is
  // the one its copy to the staging buffer names, so no barrier stands between the two.
  color.initialLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  color.finalLayout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkSubpassDescription subpass{};
  subpass.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  subpass.colorAttachmentCount = 1;
  subpass.pColorAttachments = &reference;
  auto info = make_struct<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  info.attachmentCount = 1;
  info.pAttachments = &color;
  info.subpassCount = 1;
  info.pSubpasses = &subpass;
  check(api_.vkCreateRenderPass(device_, &info, nullptr, &color_pass_), "colour render pass");
}

// Clears a new target to argb, draws the composite over it and returns the pixels. The target may
// differ in size from the scene; one test draws 16x16. The inputs come from the shared context, so
// an evaluation has to have been recorded before.
demo::Image GtaoGpu::composite_over(uint32_t argb, uint32_t width, uint32_t height, float strength,
                                    float clear_view_depth, uint32_t view) {
  api_.vkDeviceWaitIdle(device_);
  destroy(color_);
  if (color_framebuffer_ != VK_NULL_HANDLE) api_.vkDestroyFramebuffer(device_, color_framebuffer_, nullptr);
  color_ = make_image(VK_FORMAT_B8G8R8A8_UNORM, width, height, 1,
                      VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT |
                          VK_IMAGE_USAGE_TRANSFER_DST_BIT,
                      VK_IMAGE_ASPECT_COLOR_BIT);
  auto framebuffer = make_struct<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  framebuffer.renderPass = color_pass_;
  framebuffer.attachmentCount = 1;
  framebuffer.pAttachments = &color_.view;
  framebuffer.width = width;
  framebuffer.height = height;
  framebuffer.layers = 1;
  check(api_.vkCreateFramebuffer(device_, &framebuffer, nullptr, &color_framebuffer_), "colour framebuffer");
  GpuBuffer staging = make_buffer(VkDeviceSize{width} * height * 4, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
  run([&](VkCommandBuffer command) {
    image_barrier(api_, command, color_.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                  VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, kAnyAccess);
    VkClearColorValue clear{};
    // Clear values are given as red, green, blue, alpha whatever the format's byte order. For
    // 0x80C08040 red is 0xC0, or 192 / 255 = 0.753. The target stores B, G, R, A, so a
    // little-endian read of a texel gives the same 0xAARRGGBB word back.
    clear.float32[0] = static_cast<float>(channel(argb, 16)) / 255.0f;
    clear.float32[1] = static_cast<float>(channel(argb, 8)) / 255.0f;
    clear.float32[2] = static_cast<float>(channel(argb, 0)) / 255.0f;
    clear.float32[3] = static_cast<float>(channel(argb, 24)) / 255.0f;
    const VkImageSubresourceRange range{VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    api_.vkCmdClearColorImage(command, color_.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, &clear, 1, &range);
    image_barrier(api_, command, color_.image, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                  VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAnyAccess, kAnyAccess);
    bind_gtao_composite_inputs(command, *composite_, *context_, nullptr);
    auto begin = make_struct<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    begin.renderPass = color_pass_;
    begin.framebuffer = color_framebuffer_;
    begin.renderArea = {{0, 0}, {width, height}};
    api_.vkCmdBeginRenderPass(command, &begin, VK_SUBPASS_CONTENTS_INLINE);
    draw_gtao_composite(command, *composite_, color_pass_, 1, width, height, strength, clear_view_depth, view);
    api_.vkCmdEndRenderPass(command);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {width, height, 1};
    api_.vkCmdCopyImageToBuffer(command, color_.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, staging.buffer, 1, &copy);
  });
  demo::Image image;
  image.width = width;
  image.height = height;
  image.pixels.assign(static_cast<const uint32_t*>(staging.mapped),
                      static_cast<const uint32_t*>(staging.mapped) + size_t{width} * height);
  destroy(staging);
  return image;
}

// Repeats each value in red, green and blue with full alpha, so 0x80 becomes 0xFF808080. The
// values must number width times height.
demo::Image grey_image(const std::vector<uint8_t>& values, uint32_t width, uint32_t height) {
  demo::Image image;
  image.width = width;
  image.height = height;
  for (uint8_t v : values) image.pixels.push_back(0xFF000000u | (uint32_t{v} << 16) | (uint32_t{v} << 8) | v);
  return image;
}

// Compares colour channels with a stored PNG and fails if one differs by more than the tolerance.
// Alpha is ignored, as are the skipped rows. On failure the actual picture is written beside the
// test program, ready to be looked at; on success nothing is written.
void expect_matches_reference(const demo::Image& actual, const std::string& name, uint32_t tolerance,
                              const std::string& label, RowRange skipped) {
  const std::filesystem::path folder = vorla::testing::test_program_folder();
  const demo::Image expected = demo::read_png(folder / "gtao_references" / (name + ".png"));
  // A picture of different size fails without a pixel comparison, and the worst difference then
  // stays 0. A width of 0 is reported as a missing reference.
  bool same = expected.width == actual.width && expected.height == actual.height;
  demo::Image difference = actual;
  uint32_t worst = 0;
  if (same) {
    for (size_t i = 0; i < actual.pixels.size(); ++i) {
      const uint32_t row = static_cast<uint32_t>(i / actual.width);
      // The range is half open: first = 10 with count = 4 leaves out rows 10 to 13, and a count of
      // 0 leaves out none.
      if (row >= skipped.first && row < skipped.first + skipped.count) {
        difference.pixels[i] = 0xFF000080u;  // dark blue: not compared
        continue;
      }
      uint32_t pixel = 0xFF000000u;
      for (int shift : {0, 8, 16}) {
        const uint32_t a = channel(actual.pixels[i], shift);
        const uint32_t e = channel(expected.pixels[i], shift);
        // The channels are unsigned, so the smaller is taken from the larger to keep the
        // difference from wrapping round.
        const uint32_t d = a > e ? a - e : e - a;
        worst = std::max(worst, d);
        // Differences are shown eight times as bright to make small ones visible: 3 becomes 24,
        // and 32 or more is held at 255 so that it cannot spill into the next channel.
        pixel |= std::min(255u, d * 8) << shift;
      }
      difference.pixels[i] = pixel;
    }
    same = worst <= tolerance;
  }
  if (same) return;
  demo::write_png(actual, folder / (label + "_actual.png"));
  // With unequal sizes the loop above never ran and the difference picture is only a copy of the
  // actual one, so it is not written.
  if (expected.width == actual.width && expected.height == actual.height)
    demo::write_png(difference, folder / (label + "_difference.png"));
  ADD_FAILURE() << label << " against " << name << ": "
                << (expected.width == 0 ? "no reference" : "differs by up to " + std::to_string(worst))
                << " (tolerance " << tolerance << "); actual picture: " << (folder / (label + "_actual.png")).string();
}

}  // namespace vorla::effects::testing
