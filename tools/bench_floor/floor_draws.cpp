// floor_draws: the floor road of tools/bench-draws. Draws the many-draws
// scene (a textured quad per draw, the texture and the world transform
// changing every draw) with the fewest Vulkan calls the driver allows: one
// render pass, per draw a descriptor set switch, a 64-byte push constant and
// a draw, one submit and wait per frame. Nothing is presented.
//   floor_draws [--draws N] [--frames N]
// Prints the same "timing" and "threads" lines as the samples; its
// d3d8_us_per_draw is the time spent recording and submitting.

#define VK_NO_PROTOTYPES
#include <windows.h>

#include <vulkan/vulkan.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "floor_frag.h"
#include "floor_vert.h"
#include "samples/common/thread_cpu.h"

namespace {

// The target size also sets the framebuffer, render area, viewport and scissor. Its 4:3 shape is
// repeated as a plain 4/3 in make_grid, so a change of aspect here has to be made there too or the
// grid cells stop being roughly square.
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
// This count sizes the texel data, the descriptor pool and sets_, and it is the modulus
// record_and_submit uses to pick a set. The colour formula in make_textures relies on it as well:
// 64 + 24 * index reaches 232 at index 7 and would no longer fit a byte from index 8 on.
constexpr uint32_t kTextures = 8;
constexpr uint32_t kTextureSize = 16;

// One vertex as it lies in the vertex buffer. make_pipeline repeats this layout by hand as offsets
// 0, 12 and 16, so a field that is moved or resized here must be changed there too.
struct QuadVertex {
  float x, y, z;
  uint32_t diffuse;
  float u, v;
};
// The size is also the vertex binding's stride, and 24 is the sum of the fields (12 + 4 + 8), so
// this proves that no padding crept in.
static_assert(sizeof(QuadVertex) == 24);
// A unit quad in triangle strip order: vertices 0, 1, 2 make one triangle and 1, 2, 3 the other. v
// runs against y, so the y = 1 edge samples the first row of the texture. The world matrices scale
// and move the quad into its cell and leave z at 0.5.
constexpr QuadVertex kQuad[] = {{0.0f, 0.0f, 0.5f, 0xFFFFFFFF, 0.0f, 1.0f},
                                {0.0f, 1.0f, 0.5f, 0xFFFFFFFF, 0.0f, 0.0f},
                                {1.0f, 0.0f, 0.5f, 0xFFFFFFFF, 1.0f, 1.0f},
                                {1.0f, 1.0f, 0.5f, 0xFFFFFFFF, 1.0f, 0.0f}};

// Every entry point the floor calls, loaded from the system's loader.
#define FLOOR_INSTANCE_CALLS(X)                                                                          \
  X(vkDestroyInstance) X(vkEnumeratePhysicalDevices) X(vkGetPhysicalDeviceProperties)                   \
  X(vkGetPhysicalDeviceQueueFamilyProperties) X(vkGetPhysicalDeviceMemoryProperties) X(vkCreateDevice) \
  X(vkGetDeviceProcAddr)
// These need a device before they can be looked up, which is why they form a list of their own.
// Each list is expanded twice, once to declare the pointers in Calls and once to load them, so
// adding a name here is enough to make it callable through vk_.
#define FLOOR_DEVICE_CALLS(X)                                                                              \
  X(vkDestroyDevice) X(vkGetDeviceQueue) X(vkDeviceWaitIdle) X(vkCreateBuffer) X(vkDestroyBuffer)         \
  X(vkGetBufferMemoryRequirements) X(vkAllocateMemory) X(vkFreeMemory) X(vkBindBufferMemory) X(vkMapMemory) \
  X(vkCreateImage) X(vkDestroyImage) X(vkGetImageMemoryRequirements) X(vkBindImageMemory)                 \
  X(vkCreateImageView) X(vkDestroyImageView) X(vkCreateSampler) X(vkDestroySampler)                       \
  X(vkCreateDescriptorSetLayout) X(vkDestroyDescriptorSetLayout) X(vkCreateDescriptorPool)                \
  X(vkDestroyDescriptorPool) X(vkAllocateDescriptorSets) X(vkUpdateDescriptorSets)                        \
  X(vkCreatePipelineLayout) X(vkDestroyPipelineLayout) X(vkCreateShaderModule) X(vkDestroyShaderModule)   \
  X(vkCreateRenderPass) X(vkDestroyRenderPass) X(vkCreateFramebuffer) X(vkDestroyFramebuffer)             \
  X(vkCreateGraphicsPipelines) X(vkDestroyPipeline) X(vkCreateCommandPool) X(vkDestroyCommandPool)        \
  X(vkResetCommandPool) X(vkAllocateCommandBuffers) X(vkBeginCommandBuffer) X(vkEndCommandBuffer)         \
  X(vkCreateFence) X(vkDestroyFence) X(vkWaitForFences) X(vkResetFences) X(vkQueueSubmit)                 \
  X(vkCmdPipelineBarrier) X(vkCmdCopyBufferToImage) X(vkCmdBeginRenderPass) X(vkCmdEndRenderPass)         \
  X(vkCmdBindPipeline) X(vkCmdBindVertexBuffers) X(vkCmdBindDescriptorSets) X(vkCmdPushConstants)         \
  X(vkCmdDraw)

// The table of loaded functions. The instance half is filled by load_instance and the device half
// by make_device; until then the pointers are null and must not be called.
struct Calls {
// The PFN_ types come from the Vulkan header, so each pointer carries the exact signature of the
// function it is named after.
#define FLOOR_MEMBER(name) PFN_##name name = nullptr;
  FLOOR_INSTANCE_CALLS(FLOOR_MEMBER)
  FLOOR_DEVICE_CALLS(FLOOR_MEMBER)
#undef FLOOR_MEMBER
};

// Turns any result but VK_SUCCESS into an exception. That includes the positive status codes such
// as VK_INCOMPLETE, so a call for which those are acceptable has to test its result itself, as
// pick_device does.
void check(VkResult result, const char* call) {
  if (result != VK_SUCCESS) throw std::runtime_error(std::string(call) + " failed: " + std::to_string(result));
}

// A raw performance counter reading. Only differences between two readings mean anything, and they
// become time when divided by ticks_per_microsecond().
int64_t now() {
  LARGE_INTEGER value;
  QueryPerformanceCounter(&value);
  return value.QuadPart;
}

// The frequency is in ticks per second, so a 10 MHz counter gives 10.0 here. The result stays a
// double because the frequency need not be a whole number of megahertz.
double ticks_per_microsecond() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return static_cast<double>(frequency.QuadPart) / 1.0e6;
}

// The world transforms of the many-draws scene: a grid of inset cells
// filling clip space, row-major as Direct3D stores them.
std::vector<std::array<float, 16>> make_grid(int draws) {
  // Solving columns * rows = draws with columns / rows = 4/3 gives columns = sqrt(draws * 4/3).
  // For 1000 draws that is sqrt(1333.3) = 36.5, rounded up to 37, and the rounded-up division
  // below gives 28 rows. On the 640x480 target a cell is then about 17.3 by 17.1 pixels. With
  // draws at least 1, neither count can be zero.
  const int columns = static_cast<int>(std::ceil(std::sqrt(draws * 4.0 / 3.0)));
  const int rows = (draws + columns - 1) / columns;
  // Clip space spans -1 to 1 on both axes, hence the 2.
  const float width = 2.0f / static_cast<float>(columns);
  const float height = 2.0f / static_cast<float>(rows);
  std::vector<std::array<float, 16>> worlds(static_cast<size_t>(draws));
  for (int i = 0; i < draws; ++i) {
    std::array<float, 16>& world = worlds[static_cast<size_t>(i)];
    // The scale of 0.8 and the 0.1 offset leave a tenth of a cell free on each side. The
    // translation sits in the last four floats. With 1000 draws, i = 38 is column 1, row 1: x
    // starts at -1 + (2/37) * 1.1 = -0.9405 and y at 1 - (2/28) * 1.9 = 0.8643. The offset in y is
    // 0.9 because rows count down from y = 1 while the quad extends upwards from its origin.
    world = {0.8f * width, 0, 0, 0, 0, 0.8f * height, 0, 0, 0, 0, 1, 0,
             -1.0f + width * (static_cast<float>(i % columns) + 0.1f),
             1.0f - height * (static_cast<float>(i / columns) + 0.9f), 0, 1};
  }
  return worlds;
}

// Every object the floor makes, destroyed in reverse order of creation.
class Floor {
 public:
  // The order of the steps matters. make_textures records with the command buffer and fence from
  // make_device and creates the set layout, and make_pipeline needs that layout as well as the
  // render pass from make_target.
  explicit Floor(int draws) : worlds_(make_grid(draws)) {
    load_instance();
    pick_device();
    make_device();
    make_target();
    make_textures();
    make_pipeline();
  }

  ~Floor() {
    if (device_ == VK_NULL_HANDLE) {
      if (instance_ != VK_NULL_HANDLE) vk_.vkDestroyInstance(instance_, nullptr);
      if (loader_ != nullptr) FreeLibrary(loader_);
      return;
    }
    // Nothing below may be destroyed while the queue could still be using it, so the device is
    // drained first.
    vk_.vkDeviceWaitIdle(device_);
    if (fence_ != VK_NULL_HANDLE) vk_.vkDestroyFence(device_, fence_, nullptr);
    // Destroying the pool also frees command_, which is why the command buffer has no call of its
    // own. The descriptor pool does the same for sets_.
    if (pool_ != VK_NULL_HANDLE) vk_.vkDestroyCommandPool(device_, pool_, nullptr);
    if (pipeline_ != VK_NULL_HANDLE) vk_.vkDestroyPipeline(device_, pipeline_, nullptr);
    if (pipeline_layout_ != VK_NULL_HANDLE) vk_.vkDestroyPipelineLayout(device_, pipeline_layout_, nullptr);
    if (descriptor_pool_ != VK_NULL_HANDLE) vk_.vkDestroyDescriptorPool(device_, descriptor_pool_, nullptr);
    if (set_layout_ != VK_NULL_HANDLE) vk_.vkDestroyDescriptorSetLayout(device_, set_layout_, nullptr);
    if (sampler_ != VK_NULL_HANDLE) vk_.vkDestroySampler(device_, sampler_, nullptr);
    // Views go before the images they look at, and the memory is freed only after the images and
    // buffers bound to it are gone.
    for (VkImageView view : views_) vk_.vkDestroyImageView(device_, view, nullptr);
    for (VkImage image : images_) vk_.vkDestroyImage(device_, image, nullptr);
    for (VkBuffer buffer : buffers_) vk_.vkDestroyBuffer(device_, buffer, nullptr);
    if (framebuffer_ != VK_NULL_HANDLE) vk_.vkDestroyFramebuffer(device_, framebuffer_, nullptr);
    if (render_pass_ != VK_NULL_HANDLE) vk_.vkDestroyRenderPass(device_, render_pass_, nullptr);
    for (VkDeviceMemory memory : memories_) vk_.vkFreeMemory(device_, memory, nullptr);
    vk_.vkDestroyDevice(device_, nullptr);
    vk_.vkDestroyInstance(instance_, nullptr);
    // The function pointers in vk_ lead into the loaded library, so it can be released only after
    // the last Vulkan call.
    FreeLibrary(loader_);
  }

  // The class holds raw handles and destroys them itself; a copy would destroy them a second time.
  Floor(const Floor&) = delete;
  Floor& operator=(const Floor&) = delete;

  const std::string& device_name() const { return device_name_; }
  int draws() const { return static_cast<int>(worlds_.size()); }

  // Records and submits frame `frame`, returns once it is recorded and
  // submitted; wait() waits for it.
  void record_and_submit(int frame) {
    // The pool was created without the flag that lets single command buffers be reset, so the
    // whole pool is reset to make command_ recordable again. This is legal only once the previous
    // submission has finished, so every call must be followed by wait() before the next one.
    check(vk_.vkResetCommandPool(device_, pool_, 0), "vkResetCommandPool");
    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    check(vk_.vkBeginCommandBuffer(command_, &begin), "vkBeginCommandBuffer");
    // The clear is done by the render pass's load operation, so the background needs no command of
    // its own.
    VkClearValue clear{};
    clear.color = {{0x30 / 255.0f, 0x28 / 255.0f, 0x20 / 255.0f, 1.0f}};
    const VkRenderPassBeginInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO, nullptr, render_pass_, framebuffer_,
                                     {{0, 0}, {kWidth, kHeight}}, 1, &clear};
    vk_.vkCmdBeginRenderPass(command_, &pass, VK_SUBPASS_CONTENTS_INLINE);
    // The pipeline and the quad are the same for all draws, so they are bound once, outside the
    // loop, and add almost nothing to the cost per draw.
    vk_.vkCmdBindPipeline(command_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_);
    const VkDeviceSize offset = 0;
    vk_.vkCmdBindVertexBuffers(command_, 0, 1, &vertex_buffer_, &offset);
    for (size_t i = 0; i < worlds_.size(); ++i) {
      // Neighbouring draws get different sets, so no bind repeats the one before it, and adding
      // the frame number shifts the assignment by one each frame. In frame 3, draw 0 uses set 3
      // and draw 6 uses set (6 + 3) % 8 = 1.
      const VkDescriptorSet set = sets_[(i + static_cast<size_t>(frame)) % kTextures];
      vk_.vkCmdBindDescriptorSets(command_, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline_layout_, 0, 1, &set, 0,
                                  nullptr);
      // The matrix is copied into the command buffer while recording, so no uniform buffer has to
      // be written or kept alive. Its 16 floats fill exactly the 64-byte range declared in
      // make_pipeline.
      vk_.vkCmdPushConstants(command_, pipeline_layout_, VK_SHADER_STAGE_VERTEX_BIT, 0, sizeof worlds_[i],
                             worlds_[i].data());
      vk_.vkCmdDraw(command_, 4, 1, 0, 0);
    }
    vk_.vkCmdEndRenderPass(command_);
    check(vk_.vkEndCommandBuffer(command_), "vkEndCommandBuffer");
    submit();
  }

  // Blocks without a time limit until the last submission is done, then returns the fence to the
  // unsignalled state that the next submit() requires. Call it exactly once per submission: with
  // nothing submitted, the fence would never signal and the wait would not end.
  void wait() {
    check(vk_.vkWaitForFences(device_, 1, &fence_, VK_TRUE, UINT64_MAX), "vkWaitForFences");
    check(vk_.vkResetFences(device_, 1, &fence_), "vkResetFences");
  }

 private:
  void load_instance() {
    // The loader is opened at run time and the prototypes are switched off at the top, so the
    // program needs no Vulkan import library and can report a missing loader as an ordinary error.
    loader_ = LoadLibraryW(L"vulkan-1.dll");
    if (loader_ == nullptr) throw std::runtime_error("vulkan-1.dll is missing");
    // The cast goes through a plain function pointer type because compilers may warn about a
    // direct cast from FARPROC to an unrelated signature.
    const auto get_instance = reinterpret_cast<PFN_vkGetInstanceProcAddr>(
        reinterpret_cast<void (*)()>(GetProcAddress(loader_, "vkGetInstanceProcAddr")));
    if (get_instance == nullptr) throw std::runtime_error("vulkan-1.dll has no vkGetInstanceProcAddr");
    // With a null instance only global functions such as this one can be looked up. It is
    // therefore fetched on its own, while the functions in the list wait until instance_ exists.
    const auto create = reinterpret_cast<PFN_vkCreateInstance>(get_instance(nullptr, "vkCreateInstance"));
    if (create == nullptr) throw std::runtime_error("no vkCreateInstance");
    const VkApplicationInfo application{VK_STRUCTURE_TYPE_APPLICATION_INFO, nullptr, "floor_draws", 1, nullptr, 0,
                                        VK_API_VERSION_1_1};
    // No layers and no extensions are asked for: nothing is presented, so no surface support is
    // needed, and no validation layer is requested that would add to the measured time.
    const VkInstanceCreateInfo info{VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO, nullptr, 0, &application, 0, nullptr,
                                    0, nullptr};
    check(create(&info, nullptr, &instance_), "vkCreateInstance");
#define FLOOR_LOAD(name)                                                                       \
  vk_.name = reinterpret_cast<PFN_##name>(get_instance(instance_, #name));                     \
  if (vk_.name == nullptr) throw std::runtime_error("no " #name);
    FLOOR_INSTANCE_CALLS(FLOOR_LOAD)
#undef FLOOR_LOAD
  }

  void pick_device() {
    // There is room for one handle, so the first device listed is the one used. With several
    // devices the call returns VK_INCOMPLETE, which is fine here; a count of zero means there is
    // none.
    uint32_t count = 1;
    VkResult result = vk_.vkEnumeratePhysicalDevices(instance_, &count, &physical_);
    if ((result != VK_SUCCESS && result != VK_INCOMPLETE) || count == 0)
      throw std::runtime_error("no Vulkan device");
    VkPhysicalDeviceProperties properties;
    vk_.vkGetPhysicalDeviceProperties(physical_, &properties);
    device_name_ = properties.deviceName;
    vk_.vkGetPhysicalDeviceMemoryProperties(physical_, &memory_);
    // The usual pair of calls: the first, with a null array, returns only the count, and the
    // second fills the vector sized from it.
    uint32_t families = 0;
    vk_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, nullptr);
    std::vector<VkQueueFamilyProperties> family(families);
    vk_.vkGetPhysicalDeviceQueueFamilyProperties(physical_, &families, family.data());
    // The first family with graphics support wins, and UINT32_MAX marks that none was found yet. A
    // graphics queue can also do transfers, so the same queue serves the texture upload.
    for (uint32_t i = 0; i < families && family_ == UINT32_MAX; ++i)
      if ((family[i].queueFlags & VK_QUEUE_GRAPHICS_BIT) != 0) family_ = i;
    if (family_ == UINT32_MAX) throw std::runtime_error("no graphics queue");
  }

  void make_device() {
    const float priority = 1.0f;
    const VkDeviceQueueCreateInfo queue{VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO, nullptr, 0, family_, 1,
                                        &priority};
    const VkDeviceCreateInfo info{VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO, nullptr, 0, 1, &queue, 0, nullptr, 0,
                                  nullptr, nullptr};
    check(vk_.vkCreateDevice(physical_, &info, nullptr, &device_), "vkCreateDevice");
// Pointers from vkGetDeviceProcAddr belong to this one device and can skip the loader's dispatch
// step. That keeps the loader's share out of the time measured for each draw.
#define FLOOR_LOAD(name)                                                                       \
  vk_.name = reinterpret_cast<PFN_##name>(vk_.vkGetDeviceProcAddr(device_, #name));            \
  if (vk_.name == nullptr) throw std::runtime_error("no " #name);
    FLOOR_DEVICE_CALLS(FLOOR_LOAD)
#undef FLOOR_LOAD
    vk_.vkGetDeviceQueue(device_, family_, 0, &queue_);
    // The transient flag tells the driver that command buffers from this pool are short-lived,
    // which fits one that is recorded afresh every frame.
    const VkCommandPoolCreateInfo pool{VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO, nullptr,
                                       VK_COMMAND_POOL_CREATE_TRANSIENT_BIT, family_};
    check(vk_.vkCreateCommandPool(device_, &pool, nullptr, &pool_), "vkCreateCommandPool");
    const VkCommandBufferAllocateInfo allocate{VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO, nullptr, pool_,
                                               VK_COMMAND_BUFFER_LEVEL_PRIMARY, 1};
    check(vk_.vkAllocateCommandBuffers(device_, &allocate, &command_), "vkAllocateCommandBuffers");
    // Flags of 0 create the fence unsignalled, as the first submit() needs.
    const VkFenceCreateInfo fence{VK_STRUCTURE_TYPE_FENCE_CREATE_INFO, nullptr, 0};
    check(vk_.vkCreateFence(device_, &fence, nullptr, &fence_), "vkCreateFence");
  }

  // Makes a separate allocation for one resource, so callers can bind at offset 0, which meets any
  // alignment. The handle is kept in memories_ for the destructor. In total there are eleven: the
  // target, eight textures, the staging buffer and the vertex buffer.
  VkDeviceMemory allocate(const VkMemoryRequirements& needs, VkMemoryPropertyFlags flags) {
    for (uint32_t type = 0; type < memory_.memoryTypeCount; ++type) {
      // A type must be allowed by the resource's bit mask and have all the wanted flags; the first
      // match is taken. With memoryTypeBits 0b0110, type 0 is passed over whatever its flags, then
      // types 1 and 2 are tested. With flags of 0, as for images, the lowest allowed type is used.
      if (((needs.memoryTypeBits >> type) & 1u) == 0 ||
          (memory_.memoryTypes[type].propertyFlags & flags) != flags)
        continue;
      const VkMemoryAllocateInfo info{VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO, nullptr, needs.size, type};
      VkDeviceMemory memory = VK_NULL_HANDLE;
      check(vk_.vkAllocateMemory(device_, &info, nullptr, &memory), "vkAllocateMemory");
      memories_.push_back(memory);
      return memory;
    }
    throw std::runtime_error("no suitable memory type");
  }

  // A host-visible buffer holding `bytes`.
  VkBuffer make_buffer(const void* bytes, VkDeviceSize size, VkBufferUsageFlags usage) {
    const VkBufferCreateInfo info{VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO, nullptr, 0, size, usage,
                                  VK_SHARING_MODE_EXCLUSIVE, 0, nullptr};
    VkBuffer buffer = VK_NULL_HANDLE;
    check(vk_.vkCreateBuffer(device_, &info, nullptr, &buffer), "vkCreateBuffer");
    // The handle is recorded before anything that follows can throw, so buffers_ lists each buffer
    // that was created.
    buffers_.push_back(buffer);
    VkMemoryRequirements needs;
    vk_.vkGetBufferMemoryRequirements(device_, buffer, &needs);
    const VkDeviceMemory memory =
        allocate(needs, VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT);
    check(vk_.vkBindBufferMemory(device_, buffer, memory, 0), "vkBindBufferMemory");
    void* mapped = nullptr;
    // The memory is host coherent, so the copy needs no flush to reach the device. It is left
    // mapped, which Vulkan permits while the device uses it, and freeing the memory ends the
    // mapping.
    check(vk_.vkMapMemory(device_, memory, 0, size, 0, &mapped), "vkMapMemory");
    std::memcpy(mapped, bytes, static_cast<size_t>(size));
    return buffer;
  }

  // Creates an image with its own memory and a view of it, and adds one entry each to images_ and
  // views_. Only the view is returned; make_textures finds the images again through their position
  // in images_, so the order of the calls matters.
  VkImageView make_image(uint32_t width, uint32_t height, VkImageUsageFlags usage) {
    const VkImageCreateInfo info{VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO, nullptr, 0, VK_IMAGE_TYPE_2D,
                                 VK_FORMAT_B8G8R8A8_UNORM, {width, height, 1}, 1, 1, VK_SAMPLE_COUNT_1_BIT,
                                 VK_IMAGE_TILING_OPTIMAL, usage, VK_SHARING_MODE_EXCLUSIVE, 0, nullptr,
                                 VK_IMAGE_LAYOUT_UNDEFINED};
    VkImage image = VK_NULL_HANDLE;
    check(vk_.vkCreateImage(device_, &info, nullptr, &image), "vkCreateImage");
    images_.push_back(image);
    VkMemoryRequirements needs;
    vk_.vkGetImageMemoryRequirements(device_, image, &needs);
    check(vk_.vkBindImageMemory(device_, image, allocate(needs, 0), 0), "vkBindImageMemory");
    // The empty braces are the component mapping, where zero means identity, so the channels are
    // read unswizzled.
    const VkImageViewCreateInfo view_info{VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO, nullptr, 0, image,
                                          VK_IMAGE_VIEW_TYPE_2D, VK_FORMAT_B8G8R8A8_UNORM, {},
                                          {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
    VkImageView view = VK_NULL_HANDLE;
    check(vk_.vkCreateImageView(device_, &view_info, nullptr, &view), "vkCreateImageView");
    views_.push_back(view);
    return view;
  }

  void make_target() {
    const VkImageView target = make_image(kWidth, kHeight, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    // Starting from the undefined layout tells the driver that the old contents may be dropped,
    // which is fine because the pass clears the target. It also means that no barrier is needed to
    // prepare the image before a frame.
    const VkAttachmentDescription colour{0, VK_FORMAT_B8G8R8A8_UNORM, VK_SAMPLE_COUNT_1_BIT,
                                         VK_ATTACHMENT_LOAD_OP_CLEAR, VK_ATTACHMENT_STORE_OP_STORE,
                                         VK_ATTACHMENT_LOAD_OP_DONT_CARE, VK_ATTACHMENT_STORE_OP_DONT_CARE,
                                         VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkAttachmentReference reference{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
    const VkSubpassDescription subpass{0, VK_PIPELINE_BIND_POINT_GRAPHICS, 0, nullptr, 1, &reference,
                                       nullptr, nullptr, 0, nullptr};
    // No explicit subpass dependencies are given. Frames cannot overlap on the target, because
    // wait() runs between one submission and the next.
    const VkRenderPassCreateInfo pass{VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO, nullptr, 0, 1, &colour, 1,
                                      &subpass, 0, nullptr};
    check(vk_.vkCreateRenderPass(device_, &pass, nullptr, &render_pass_), "vkCreateRenderPass");
    const VkFramebufferCreateInfo framebuffer{VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO, nullptr, 0, render_pass_,
                                              1, &target, kWidth, kHeight, 1};
    check(vk_.vkCreateFramebuffer(device_, &framebuffer, nullptr, &framebuffer_), "vkCreateFramebuffer");
  }

  // Eight checker textures, uploaded in one submission.
  void make_textures() {
    constexpr uint32_t kTexels = kTextureSize * kTextureSize;
    std::vector<uint32_t> texels(kTexels * kTextures);
    for (uint32_t index = 0; index < kTextures; ++index) {
      // Red runs from 64 to 232 in steps of 24 while green falls from 191 to 23, so each texture
      // has its own colour pair. Texels are packed as 0xAARRGGBB, which in little-endian memory is
      // the byte order of the B8G8R8A8 format. For index 2, red is 112, light is 0xFF708FC0 and
      // dark is 0xFF25303C.
      const uint32_t red = 64 + 24 * index;
      const uint32_t light = 0xFF000000u | red << 16 | (255 - red) << 8 | 0xC0u;
      const uint32_t dark = 0xFF000000u | (red / 3) << 16 | 0x30u << 8 | (index * 30);
      // Checker cells are 1 to 4 texels wide, so textures 0 and 4 share a pattern but not its
      // colours. In texture 2 the cell is 3: texel (4, 0) gives 4 / 3 + 0 = 1, which is odd, and
      // gets the light colour.
      const uint32_t cell = 1 + index % 4;
      for (uint32_t y = 0; y < kTextureSize; ++y)
        for (uint32_t x = 0; x < kTextureSize; ++x)
          texels[index * kTexels + y * kTextureSize + x] = ((x / cell + y / cell) % 2) ? light : dark;
    }
    // All textures share one staging buffer of 8 * 256 * 4 = 8192 bytes. The copies read from it
    // on the device, so it must outlive the wait below; it is in fact kept until the destructor.
    const VkBuffer staging =
        make_buffer(texels.data(), texels.size() * sizeof texels[0], VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::array<VkImageView, kTextures> views{};
    for (VkImageView& view : views)
      view = make_image(kTextureSize, kTextureSize, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT);
    // The loop above has just appended these images, so they are the last kTextures entries, after
    // the render target. The pointer is valid only while images_ does not grow, so no image may be
    // created before its last use.
    const VkImage* textures = images_.data() + images_.size() - kTextures;

    const VkCommandBufferBeginInfo begin{VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO, nullptr,
                                         VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT, nullptr};
    check(vk_.vkBeginCommandBuffer(command_, &begin), "vkBeginCommandBuffer");
    for (uint32_t index = 0; index < kTextures; ++index) {
      // The image has no contents yet, so there is nothing to wait for or preserve: the source
      // access is 0 and the old layout undefined. The barrier only has to put the image into the
      // layout the copy requires.
      VkImageMemoryBarrier barrier{VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER, nullptr, 0,
                                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_IMAGE_LAYOUT_UNDEFINED,
                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_QUEUE_FAMILY_IGNORED,
                                   VK_QUEUE_FAMILY_IGNORED, textures[index], {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1}};
      vk_.vkCmdPipelineBarrier(command_, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0,
                               nullptr, 0, nullptr, 1, &barrier);
      // Each texture takes 256 * 4 = 1024 bytes, so texture 3 starts at byte 3072. The zero row
      // length and image height mean that the texels are tightly packed.
      const VkBufferImageCopy copy{index * kTexels * 4u, 0, 0, {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1},
                                   {0, 0, 0}, {kTextureSize, kTextureSize, 1}};
      vk_.vkCmdCopyBufferToImage(command_, staging, textures[index], VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                                 &copy);
      // The second barrier makes the copied texels visible to the fragment shader and moves the
      // image to the layout named in the descriptors below. Later submissions to the same queue
      // are covered too, so the frames need no barriers for the textures.
      barrier.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
      barrier.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
      barrier.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
      barrier.newLayout = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
      vk_.vkCmdPipelineBarrier(command_, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0,
                               0, nullptr, 0, nullptr, 1, &barrier);
    }
    check(vk_.vkEndCommandBuffer(command_), "vkEndCommandBuffer");
    submit();
    // The upload shares command_ and fence_ with the frames. Waiting here leaves the fence
    // unsignalled and the pool free to be reset when the first frame is recorded.
    wait();

    const VkSamplerCreateInfo sampler{VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO, nullptr, 0, VK_FILTER_LINEAR,
                                      VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST,
                                      VK_SAMPLER_ADDRESS_MODE_REPEAT, VK_SAMPLER_ADDRESS_MODE_REPEAT,
                                      VK_SAMPLER_ADDRESS_MODE_REPEAT, 0.0f, VK_FALSE, 1.0f, VK_FALSE,
                                      VK_COMPARE_OP_ALWAYS, 0.0f, 0.0f, VK_BORDER_COLOR_INT_OPAQUE_BLACK, VK_FALSE};
    check(vk_.vkCreateSampler(device_, &sampler, nullptr, &sampler_), "vkCreateSampler");
    const VkDescriptorSetLayoutBinding binding{0, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 1,
                                               VK_SHADER_STAGE_FRAGMENT_BIT, nullptr};
    const VkDescriptorSetLayoutCreateInfo layout{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO, nullptr, 0,
                                                 1, &binding};
    check(vk_.vkCreateDescriptorSetLayout(device_, &layout, nullptr, &set_layout_), "vkCreateDescriptorSetLayout");
    // One descriptor and one set per texture, which the allocation below uses up completely.
    // Another set would need a larger pool.
    const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, kTextures};
    const VkDescriptorPoolCreateInfo pool{VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO, nullptr, 0, kTextures, 1,
                                          &size};
    check(vk_.vkCreateDescriptorPool(device_, &pool, nullptr, &descriptor_pool_), "vkCreateDescriptorPool");
    // The allocation call takes one layout per set, so the same layout is repeated for each of
    // them.
    const std::array<VkDescriptorSetLayout, kTextures> layouts = [&] {
      std::array<VkDescriptorSetLayout, kTextures> all{};
      all.fill(set_layout_);
      return all;
    }();
    const VkDescriptorSetAllocateInfo allocate{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO, nullptr,
                                               descriptor_pool_, kTextures, layouts.data()};
    check(vk_.vkAllocateDescriptorSets(device_, &allocate, sets_.data()), "vkAllocateDescriptorSets");
    // The sets are written once, before any frame uses them. A frame then changes texture by
    // binding another set and never updates a descriptor.
    for (uint32_t index = 0; index < kTextures; ++index) {
      const VkDescriptorImageInfo image{sampler_, views[index], VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      const VkWriteDescriptorSet write{VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET, nullptr, sets_[index], 0, 0, 1,
                                       VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, &image, nullptr, nullptr};
      vk_.vkUpdateDescriptorSets(device_, 1, &write, 0, nullptr);
    }
    vertex_buffer_ = make_buffer(kQuad, sizeof kQuad, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT);
  }

  // The size is in bytes although the code is passed as 32-bit words. The caller owns the module
  // and has to destroy it.
  VkShaderModule make_module(const uint32_t* code, size_t bytes) {
    const VkShaderModuleCreateInfo info{VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO, nullptr, 0, bytes, code};
    VkShaderModule module = VK_NULL_HANDLE;
    check(vk_.vkCreateShaderModule(device_, &info, nullptr, &module), "vkCreateShaderModule");
    return module;
  }

  void make_pipeline() {
    // Stage, offset and size must agree with the vkCmdPushConstants call in record_and_submit.
    const VkPushConstantRange push{VK_SHADER_STAGE_VERTEX_BIT, 0, 64};
    const VkPipelineLayoutCreateInfo layout{VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO, nullptr, 0, 1,
                                           &set_layout_, 1, &push};
    check(vk_.vkCreatePipelineLayout(device_, &layout, nullptr, &pipeline_layout_), "vkCreatePipelineLayout");
    // sizeof yields the byte count only because the included headers define these as arrays; with
    // pointers it would give the size of the pointer.
    const VkShaderModule vertex = make_module(kFloor_vert, sizeof kFloor_vert);
    const VkShaderModule fragment = make_module(kFloor_frag, sizeof kFloor_frag);
    const VkPipelineShaderStageCreateInfo stages[] = {
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_VERTEX_BIT, vertex, "main",
         nullptr},
        {VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO, nullptr, 0, VK_SHADER_STAGE_FRAGMENT_BIT, fragment,
         "main", nullptr}};
    const VkVertexInputBindingDescription binding{0, sizeof(QuadVertex), VK_VERTEX_INPUT_RATE_VERTEX};
    // Position, diffuse and texture coordinates at locations 0, 1 and 2, which the vertex shader's
    // inputs have to match. The offsets follow QuadVertex: three floats end at 12 and the packed
    // colour ends at 16.
    const VkVertexInputAttributeDescription attributes[] = {
        {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
        {1, 0, VK_FORMAT_B8G8R8A8_UNORM, 12},
        {2, 0, VK_FORMAT_R32G32_SFLOAT, 16}};
    const VkPipelineVertexInputStateCreateInfo input{VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO,
                                                     nullptr, 0, 1, &binding, 3, attributes};
    const VkPipelineInputAssemblyStateCreateInfo assembly{
        VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO, nullptr, 0,
        VK_PRIMITIVE_TOPOLOGY_TRIANGLE_STRIP, VK_FALSE};
    // Viewport and scissor are baked into the pipeline, so recording needs no commands to set
    // them.
    const VkViewport viewport{0.0f, 0.0f, kWidth, kHeight, 0.0f, 1.0f};
    const VkRect2D scissor{{0, 0}, {kWidth, kHeight}};
    const VkPipelineViewportStateCreateInfo viewports{VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO,
                                                      nullptr, 0, 1, &viewport, 1, &scissor};
    VkPipelineRasterizationStateCreateInfo raster{};
    raster.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
    raster.polygonMode = VK_POLYGON_MODE_FILL;
    // With culling off, the winding order of the strip does not matter.
    raster.cullMode = VK_CULL_MODE_NONE;
    raster.lineWidth = 1.0f;
    VkPipelineMultisampleStateCreateInfo multisample{};
    multisample.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
    multisample.rasterizationSamples = VK_SAMPLE_COUNT_1_BIT;
    // Blending stays disabled through the zeroed structure, but the write mask has to be set,
    // since a mask of zero would write no colour at all.
    VkPipelineColorBlendAttachmentState blend{};
    blend.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                           VK_COLOR_COMPONENT_A_BIT;
    VkPipelineColorBlendStateCreateInfo blending{};
    blending.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
    blending.attachmentCount = 1;
    blending.pAttachments = &blend;
    // The depth-stencil state may stay null because the render pass has no such attachment.
    VkGraphicsPipelineCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
    info.stageCount = 2;
    info.pStages = stages;
    info.pVertexInputState = &input;
    info.pInputAssemblyState = &assembly;
    info.pViewportState = &viewports;
    info.pRasterizationState = &raster;
    info.pMultisampleState = &multisample;
    info.pColorBlendState = &blending;
    info.layout = pipeline_layout_;
    info.renderPass = render_pass_;
    // The result is kept and checked only after both modules are destroyed, so a failure here does
    // not leave them behind. The finished pipeline no longer needs them.
    const VkResult result = vk_.vkCreateGraphicsPipelines(device_, VK_NULL_HANDLE, 1, &info, nullptr, &pipeline_);
    vk_.vkDestroyShaderModule(device_, vertex, nullptr);
    vk_.vkDestroyShaderModule(device_, fragment, nullptr);
    check(result, "vkCreateGraphicsPipelines");
  }

  // Sends command_ to the queue with fence_ to be signalled on completion. Both exist only once,
  // so each submission has to be followed by wait() before another is recorded. No semaphores are
  // used.
  void submit() {
    const VkSubmitInfo submit{VK_STRUCTURE_TYPE_SUBMIT_INFO, nullptr, 0, nullptr, nullptr, 1, &command_, 0,
                              nullptr};
    check(vk_.vkQueueSubmit(queue_, 1, &submit, fence_), "vkQueueSubmit");
  }

  // One row-major matrix per draw. Its length is the number of draws, and it does not change after
  // construction.
  std::vector<std::array<float, 16>> worlds_;
  HMODULE loader_ = nullptr;
  Calls vk_;
  VkInstance instance_ = VK_NULL_HANDLE;
  VkPhysicalDevice physical_ = VK_NULL_HANDLE;
  // Read once in pick_device, so that allocate can search the memory types without asking the
  // driver again.
  VkPhysicalDeviceMemoryProperties memory_{};
  std::string device_name_;
  uint32_t family_ = UINT32_MAX;
  VkDevice device_ = VK_NULL_HANDLE;
  VkQueue queue_ = VK_NULL_HANDLE;
  VkCommandPool pool_ = VK_NULL_HANDLE;
  VkCommandBuffer command_ = VK_NULL_HANDLE;
  VkFence fence_ = VK_NULL_HANDLE;
  std::vector<VkDeviceMemory> memories_;
  std::vector<VkBuffer> buffers_;
  // The render target comes first, then the textures in index order; make_textures relies on the
  // textures being at the end.
  std::vector<VkImage> images_;
  std::vector<VkImageView> views_;
  VkRenderPass render_pass_ = VK_NULL_HANDLE;
  VkFramebuffer framebuffer_ = VK_NULL_HANDLE;
  VkSampler sampler_ = VK_NULL_HANDLE;
  VkDescriptorSetLayout set_layout_ = VK_NULL_HANDLE;
  VkDescriptorPool descriptor_pool_ = VK_NULL_HANDLE;
  std::array<VkDescriptorSet, kTextures> sets_{};
  VkPipelineLayout pipeline_layout_ = VK_NULL_HANDLE;
  VkPipeline pipeline_ = VK_NULL_HANDLE;
  VkBuffer vertex_buffer_ = VK_NULL_HANDLE;
};

// Looks up one numeric option and returns its value, the fallback if the name is absent, or
// nothing if the value is bad. Arguments are read as name and value pairs, and the first match
// decides, so a repeated option has no effect. Unknown names are skipped here and caught in wmain.
std::optional<long> option(int argc, wchar_t** argv, const wchar_t* name, long low, long high, long fallback) {
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::wcscmp(argv[i], name) != 0) continue;
    wchar_t* end = nullptr;
    const long value = std::wcstol(argv[i + 1], &end, 10);
    // Rejects text without digits, trailing characters as in "12x", and values out of range. A
    // number too big for a long is clamped by wcstol to the largest long, which the range test
    // then refuses.
    if (end == argv[i + 1] || *end != L'\0' || value < low || value > high) return std::nullopt;
    return value;
  }
  return fallback;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  const std::optional<long> draws = option(argc, argv, L"--draws", 1, 100000, 1000);
  // At least two frames are needed: with 2, first_timed is (2 + 3) / 4 = 1 and one frame is timed.
  // With 1 it would also be 1, leaving no timed frame, a division by zero and a meter that was
  // never started.
  const std::optional<long> frames = option(argc, argv, L"--frames", 2, 100000, 60);
  // argc counts the program name, so complete pairs make it odd. This catches a trailing name
  // without a value, which option() passes over and answers with the fallback.
  bool known = argc % 2 == 1;
  for (int i = 1; known && i < argc; i += 2)
    known = std::wcscmp(argv[i], L"--draws") == 0 || std::wcscmp(argv[i], L"--frames") == 0;
  if (!draws || !frames || !known) {
    std::fprintf(stderr, "usage: floor_draws [--draws N] [--frames N]\n");
    return 2;
  }
  try {
    Floor floor(static_cast<int>(*draws));
    std::printf("floor_draws: road floor: raw Vulkan on \"%s\"\n", floor.device_name().c_str());
    // As the samples time it: the first quarter carries first-use costs, the
    // threads are metered over the timed frames.
    const int first_timed = static_cast<int>((*frames + 3) / 4);
    std::optional<vorla::demo::ThreadCpuMeter> threads;
    int64_t record_ticks = 0;
    int64_t frame_ticks = 0;
    for (int frame = 0; frame < *frames; ++frame) {
      // The meter starts before the frame's first time stamp, so the cost of setting it up does
      // not count towards the frame.
      if (frame == first_timed) threads.emplace();
      const int64_t start = now();
      floor.record_and_submit(frame);
      // Taken before the wait, so record_ticks holds only the CPU work of recording and
      // submitting, while frame_ticks also includes the wait for the device.
      const int64_t recorded = now();
      floor.wait();
      // Untimed frames are still drawn and waited for in full; only their sums are skipped.
      if (frame < first_timed) continue;
      record_ticks += recorded - start;
      frame_ticks += now() - start;
    }
    // Both averages are taken over timed frames only. For example, 4,500,000 recording ticks at 10
    // MHz are 450,000 microseconds; over 45 frames of 1000 draws that is 10 microseconds per draw.
    const double timed_frames = static_cast<double>(*frames - first_timed);
    const double timed_draws = timed_frames * floor.draws();
    const double per_us = ticks_per_microsecond();
    std::printf("floor_draws: timing frames=%d draws_per_frame=%d d3d8_us_per_draw=%.3f frame_ms=%.3f\n",
                static_cast<int>(timed_frames), floor.draws(),
                static_cast<double>(record_ticks) / per_us / timed_draws,
                static_cast<double>(frame_ticks) / per_us / 1000.0 / timed_frames);
    vorla::demo::print_thread_cpu("floor_draws", threads->since_start(), timed_draws);
    return 0;
  } catch (const std::exception& error) {
    // Failures during setup or in a frame arrive here as exceptions and exit with 1, while bad
    // arguments exit with 2.
    std::fprintf(stderr, "floor_draws: %s\n", error.what());
    return 1;
  }
}
