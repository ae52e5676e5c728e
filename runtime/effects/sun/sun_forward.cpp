// Forward sun preparation: the set layouts, the storage pool and the
// context of one frame's forward draws.

#include "runtime/effects/sun/sun_forward.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "runtime/core/log.h"
#include "runtime/effects/sun/sun_capture_internal.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/ir/effect_camera.h"

namespace vorla::vk {
namespace {

using Storage = PrimitiveRenderer::SunForwardContext::Storage;
using Layout = PrimitiveRenderer::SunForwardLayout;

// Both the set layout and the descriptor writes use these numbers, which keeps the two in step.
constexpr uint32_t kSunConstantBinding = 0;
constexpr uint32_t kSunMapBinding = 1;

// The sums are made in double. On a target 1920 wide, a viewport at x 1000 passes with a width of
// 920 and fails with 921.
bool camera_inside_target(const ir::EffectCamera& camera, uint32_t width, uint32_t height) {
  const double x = camera.viewport[0], y = camera.viewport[1];
  return x + camera.viewport[2] <= width && y + camera.viewport[3] <= height;
}

// The shared pointer owns the layout object from the start, so if the sampler fails after the set
// layout was made, the destructor releases the set layout.
std::shared_ptr<Layout> create_layout(const VulkanDispatch& api, VkDevice device, bool four_maps) {
  auto layout = std::make_shared<Layout>(api, device);
  layout->four_maps = four_maps;
  VkDescriptorSetLayoutBinding bindings[2] = {};
  bindings[0].binding = kSunConstantBinding;
  bindings[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  bindings[0].descriptorCount = 1;
  bindings[0].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  bindings[1].binding = kSunMapBinding;
  bindings[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  bindings[1].descriptorCount = four_maps ? 4 : 1;
  bindings[1].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo info{};
  info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  info.bindingCount = 2;
  info.pBindings = bindings;
  throw_if_failed(api.vkCreateDescriptorSetLayout(device, &info, nullptr, &layout->set_layout),
                  "forward Sun descriptor layout");
  layout->sampler = create_texel_sampler(api, device, "forward Sun map sampler");
  return layout;
}

}  // namespace

PrimitiveRenderer::SunForwardLayout::~SunForwardLayout() {
  if (sampler != VK_NULL_HANDLE) api->vkDestroySampler(device, sampler, nullptr);
  if (set_layout != VK_NULL_HANDLE) api->vkDestroyDescriptorSetLayout(device, set_layout, nullptr);
}

// Destroying the pool frees its set. This body runs before the members are released, so the
// storage's share of the layout and the constants buffer outlasts the pool.
PrimitiveRenderer::SunForwardContext::Storage::~Storage() {
  if (pool != VK_NULL_HANDLE) api->vkDestroyDescriptorPool(device, pool, nullptr);
}

namespace sun {

// Compares the dot products of the three rows with the identity, then uses the determinant to tell
// a rotation from a reflection.
bool sun_view_rigid(const ir::EffectMatrix& v) {
  for (float value : v) {
    if (!std::isfinite(value)) return false;
  }
  if (v[3] != 0.0f || v[7] != 0.0f || v[11] != 0.0f || v[15] != 1.0f) return false;
  // Starting b at a covers the six distinct pairs, since the dot product is symmetric. A row
  // scaled by 1.0001 has a squared length of about 1.0002 and is refused.
  for (int a = 0; a < 3; ++a) {
    for (int b = a; b < 3; ++b) {
      double dot = 0.0;
      for (int k = 0; k < 3; ++k) dot += double{v[static_cast<size_t>(4 * a + k)]} * v[static_cast<size_t>(4 * b + k)];
      if (std::fabs(dot - (a == b ? 1.0 : 0.0)) > 1e-4) return false;
    }
  }
  // Rows that pass the test above give a determinant near 1 or -1, so this mainly turns away
  // mirrored views: a diagonal of 1, 1, -1 gives -1.
  const double determinant = double{v[0]} * (double{v[5]} * v[10] - double{v[6]} * v[9]) -
                             double{v[1]} * (double{v[4]} * v[10] - double{v[6]} * v[8]) +
                             double{v[2]} * (double{v[4]} * v[9] - double{v[5]} * v[8]);
  return determinant >= 0.9999;
}

// Float spacing grows with distance, so the limit bites far from the world origin. At 40000
// neighbouring floats lie about 0.0039 apart, so 40000.0015 becomes 40000 and is refused for an
// error of 0.0015. On false, out may already hold the earlier coordinates.
bool sun_origin_as_float(const double (&origin)[3], Float3& out) {
  for (int i = 0; i < 3; ++i) {
    if (!std::isfinite(origin[i])) return false;
    out[static_cast<size_t>(i)] = static_cast<float>(origin[i]);
    if (!std::isfinite(out[static_cast<size_t>(i)]) || std::fabs(double{out[static_cast<size_t>(i)]} - origin[i]) > 0.001)
      return false;
  }
  return true;
}

}  // namespace sun

// Checks the request against the renderer's state first, then finds or makes a storage, fills its
// constants and points its descriptor set at the maps. An empty pointer means refusal. The
// returned context shares the storage, which keeps the storage from being reused while the context
// lives.
std::shared_ptr<PrimitiveRenderer::SunForwardContext> PrimitiveRenderer::prepare_sun_forward(
    const SunForwardRequest& request) {
  const std::shared_ptr<SunMapContext>& maps = request.sun_maps;
  // The maps must be published, belong to this renderer session and still have their images.
  if (!ready_ || !maps || maps->generation == 0 || maps->session != session_id_ || !maps->storage) return {};
  // The request names the receiver it expects, so maps made for another receiver are refused. Zero
  // counts as unset on both sides.
  if (request.value == 0 || request.value != maps->receiver_identity || maps->receiver_request_id == 0) return {};

  const ir::EffectCamera& camera = request.camera.camera;
  if (camera.kind != 2 || !ir::check_effect_camera(camera)) return {};
  if (!current_binding_ || !current_binding_->color.valid() || !current_binding_->depth.valid()) return {};
  if (!camera_inside_target(camera, target_width_, target_height_)) return {};

  const float bias = request.values[0];
  const float strength = request.values[1];
  // Comparisons with NaN are false, and the finite tests also refuse infinities. Strength may be
  // exactly 0 or 1, while the bias has no upper limit here.
  if (!std::isfinite(bias) || !(bias >= 0.0f) || !std::isfinite(strength) || !(strength >= 0.0f && strength <= 1.0f)) return {};
  if (!sun::sun_view_rigid(request.matrix)) return {};
  sun::Float3 origin{};
  if (!sun::sun_origin_as_float(request.camera.origin, origin)) return {};
  // Comes after the checks on the request, so a request that fails them does not begin a frame.
  if (!recording_ && !begin_frame()) return {};

  try {
    if (!sun_forward_) sun_forward_ = std::make_shared<SunForwardState>();
    SunForwardState& state = *sun_forward_;
    const bool four_maps = !maps->layout.atlas;
    // Slot 0 is the atlas layout and slot 1 the one for four maps. Each is made on first use and
    // then kept until the pool is released.
    std::shared_ptr<SunForwardLayout>& layout = state.layouts[four_maps ? 1 : 0];
    if (!layout) layout = create_layout(api_, device_, four_maps);

    // A storage is free when only the pool holds it. One made for the
    // other layout gives way, so that a switch between atlas and separate
    // maps never leaves the pool full of storages nobody can use.
    std::shared_ptr<Storage>* chosen = nullptr;
    std::shared_ptr<Storage>* free_other = nullptr;
    // A count of 1 is the pool's own reference, and a live context adds another. The scan goes on
    // past a free storage of the other layout because a matching one may follow.
    for (std::shared_ptr<Storage>& storage : state.storages) {
      if (storage.use_count() != 1) continue;
      if (storage->layout == layout) {
        chosen = &storage;
        break;
      }
      if (free_other == nullptr) free_other = &storage;
    }
    std::shared_ptr<Storage> storage;
    if (chosen != nullptr) {
      storage = *chosen;
    } else {
      // With four storages all held by contexts the request is refused, since rewriting one would
      // change the constants and maps of a context still in use.
      if (free_other == nullptr && state.storages.size() >= SunForwardState::kMaxStorages) return {};
      const uint32_t map_count = four_maps ? 4 : 1;
      auto made = std::make_shared<Storage>(api_, device_);
      made->layout = layout;
      const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1},
                                             {VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, map_count}};
      VkDescriptorPoolCreateInfo pool{};
      pool.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
      pool.maxSets = 1;
      pool.poolSizeCount = 2;
      pool.pPoolSizes = sizes;
      throw_if_failed(api_.vkCreateDescriptorPool(device_, &pool, nullptr, &made->pool), "forward Sun context pool");
      VkDescriptorSetAllocateInfo allocate{};
      allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
      allocate.descriptorPool = made->pool;
      allocate.descriptorSetCount = 1;
      allocate.pSetLayouts = &layout->set_layout;
      throw_if_failed(api_.vkAllocateDescriptorSets(device_, &allocate, &made->set),
                      "forward Sun immutable descriptors");
      made->constants = allocate_buffer(sun::kSunBlockBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT,
                                        BufferHostAccess::ReadWrite, false);
      if (!made->constants) return {};
      // The new storage joins the pool once its set and buffer both exist, so a failure above
      // leaves the pool as it was. A free storage of the other layout is replaced even when the
      // pool has room, and that assignment destroys it because the pool held its last reference.
      if (free_other != nullptr) {
        *free_other = made;
      } else {
        state.storages.push_back(made);
      }
      storage = std::move(made);
    }

    sun::SunBlock block{};
    if (!sun::fill_sun_cascade_constants(block, maps->cascades.data(), maps->layout.count, maps->layout,
                                         request.matrix, origin, bias)) {
      return {};
    }
    // Strength, agreement and map count are not passed to the fill above, so they are set here
    // once it has succeeded. The count travels as a float, so three maps are stored as 3.0.
    block.parameters[0] = strength;
    block.parameters[2] = 0.02f;  // agreement in metres
    block.parameters[3] = static_cast<float>(maps->layout.count);
    // The camera is copied as raw bytes, so the block's receiver must keep the same size. The
    // assertion does not cover the order of fields, which has to be kept in step by hand.
    static_assert(sizeof(block.receiver) == sizeof(camera));
    std::memcpy(&block.receiver, &camera, sizeof(camera));
    block.viewmodel = sun::default_sun_camera();
    std::memcpy(storage->constants->mapped, &block, sizeof(block));

    const uint32_t map_count = four_maps ? 4 : 1;
    VkDescriptorImageInfo images[4] = {};
    for (uint32_t j = 0; j < map_count; ++j) {
      // The layout declares four descriptors for separate maps even when there are fewer cascades,
      // so the slots left over repeat the first map. With two cascades the slots take images 0, 1,
      // 0, 0.
      const std::shared_ptr<ImageResource>& image = maps->storage->images[j < maps->layout.count ? j : 0];
      if (!image) return {};
      retain_image_for_frame(image);
      // The layout requested here must equal the one written into the descriptor below, because
      // Vulkan requires the image to be in that layout when the shader samples it.
      transition_image(image, 0, 1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL,
                       VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, VK_ACCESS_SHADER_READ_BIT);
      images[j] = {layout->sampler, image->sampled_view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL};
    }
    const VkDescriptorBufferInfo constants{storage->constants->handle, 0, sun::kSunBlockBytes};
    VkWriteDescriptorSet writes[2] = {};
    writes[0].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[0].dstSet = storage->set;
    writes[0].dstBinding = kSunConstantBinding;
    writes[0].descriptorCount = 1;
    writes[0].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
    writes[0].pBufferInfo = &constants;
    // Copying the first write carries over the structure type, the target set and array element 0.
    // The buffer pointer is then cleared, as this write describes images.
    writes[1] = writes[0];
    writes[1].dstBinding = kSunMapBinding;
    writes[1].descriptorCount = map_count;
    writes[1].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[1].pBufferInfo = nullptr;
    writes[1].pImageInfo = images;
    // The set has to be written before a draw binds it, since updating an ordinary set that is
    // already bound invalidates the command buffer recording it.
    api_.vkUpdateDescriptorSets(device_, 2, writes, 0, nullptr);

    // The context takes a share of the maps as well as the storage, so the images behind the
    // descriptors live as long as it does.
    auto context = std::make_shared<SunForwardContext>();
    context->storage = std::move(storage);
    context->maps = maps;
    context->camera = camera;
    context->colour = current_binding_->color;
    context->session = session_id_;
    return context;
  } catch (const std::exception& error) {
    log_message(LogLevel::Info, "Forward Sun preparation refused: %s; original native draw available",
                error.what());
    return {};
  }
}

// Drops the renderer's own references. A context that is still alive keeps its storage, and
// through it the layout, until the context goes. The state object itself stays, and the next
// preparation makes layouts and storages again on demand.
void PrimitiveRenderer::release_sun_forward_pool() {
  if (!sun_forward_) return;
  sun_forward_->variants.clear();
  sun_forward_->storages.clear();
  sun_forward_->layouts = {};
}

}  // namespace vorla::vk
