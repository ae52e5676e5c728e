// Shader model 2/3 vertex inputs and texture sets: the attribute
// description of one native input layout, and the images and samplers of
// the 20 sampler slots, each validated against the selected device once, so
// that a draw only compares identities.

#include <stdexcept>

#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::vk {
namespace {

// One row of the accepted vertex formats: a VkFormat value and the size in bytes of one element,
// which create_shader_input23 adds to an attribute's offset to find where it ends.
struct AttributeFormat {
  uint32_t format;
  uint32_t bytes;
};

constexpr AttributeFormat kAttributeFormats[] = {
    {VK_FORMAT_R8G8B8A8_UNORM, 4},       {VK_FORMAT_R8G8B8A8_USCALED, 4},      {VK_FORMAT_B8G8R8A8_UNORM, 4},
    {VK_FORMAT_R16G16_UNORM, 4},         {VK_FORMAT_R16G16_SNORM, 4},          {VK_FORMAT_R16G16_SSCALED, 4},
    {VK_FORMAT_R16G16_SFLOAT, 4},        {VK_FORMAT_R32_SFLOAT, 4},            {VK_FORMAT_R16G16B16A16_UNORM, 8},
    {VK_FORMAT_R16G16B16A16_SNORM, 8},   {VK_FORMAT_R16G16B16A16_SSCALED, 8},  {VK_FORMAT_R16G16B16A16_SFLOAT, 8},
    {VK_FORMAT_R32G32_SFLOAT, 8},        {VK_FORMAT_R32G32B32_SFLOAT, 12},     {VK_FORMAT_R32G32B32A32_SFLOAT, 16},
};
// Adding or removing a row fails to compile until this count is changed with it.
static_assert(sizeof(kAttributeFormats) / sizeof(kAttributeFormats[0]) == 15);

// Bounds the sets alive at one time, not the number ever made: the count rises in
// create_shader_textures23 and falls when Textures23Deleter runs.
constexpr uint32_t kMaxShader23TextureSets = 64;

// Point and linear filtering with the four standard address modes and the
// three border colours the samplers can express exactly.
bool sampler_state_supported(const SamplerKey& key) {
  const auto address_ok = [](uint32_t mode) { return mode >= 1 && mode <= 4; };
  const auto filter_ok = [](uint32_t filter) { return filter == 1 || filter == 2; };
  if (!address_ok(key.address_u) || !address_ok(key.address_v)) return false;
  if (!filter_ok(key.mag_filter) || !filter_ok(key.min_filter) || key.mip_filter > 2) return false;
  // The border colour matters only when an axis uses mode 4; with modes 1 to 3 on both axes any
  // colour passes.
  if (key.address_u == 4 || key.address_v == 4)
    return key.border_color == 0x00000000u || key.border_color == 0xFF000000u || key.border_color == 0xFFFFFFFFu;
  return true;
}

}  // namespace

// Returns 0 for a format missing from the table, which create_shader_input23 takes as a refusal.
uint32_t shader23_attribute_bytes(uint32_t format) {
  for (const AttributeFormat& entry : kAttributeFormats)
    if (entry.format == format) return entry.bytes;
  return 0;
}

std::shared_ptr<PrimitiveRenderer::ShaderInput23> PrimitiveRenderer::create_shader_input23(
    const Shader23Attribute* attributes, size_t count) {
  // Zero attributes with a null pointer are valid and give an empty layout; a null pointer with a
  // nonzero count is refused.
  if (!ready_ || count > 16 || (count != 0 && attributes == nullptr)) return {};
  auto input = std::make_shared<ShaderInput23>();
  for (size_t i = 0; i < count; ++i) {
    const Shader23Attribute& attribute = attributes[i];
    if (attribute.binding >= 16 || attribute.binding >= max_vertex_input_bindings_) return {};
    // The range test comes first so that the shift stays within the mask. Two attributes may share
    // a binding but not a location.
    if (attribute.location > 15 || (input->location_mask & (1u << attribute.location)) != 0) return {};
    if (attribute.offset > max_vertex_input_attribute_offset_) return {};
    const uint32_t bytes = shader23_attribute_bytes(attribute.format);
    if (bytes == 0) return {};
    // Added in 64 bits, so a very large offset cannot wrap round and pass the stride check.
    const uint64_t end = uint64_t{attribute.offset} + bytes;
    if (end > max_vertex_input_binding_stride_) return {};
    // Being in the table is not enough: the selected device must also accept the format for vertex
    // buffers.
    VkFormatProperties properties{};
    api_.vkGetPhysicalDeviceFormatProperties(physical_, static_cast<VkFormat>(attribute.format), &properties);
    if ((properties.bufferFeatures & VK_FORMAT_FEATURE_VERTEX_BUFFER_BIT) == 0) return {};

    input->attributes[input->attribute_count++] = attribute;
    input->location_mask |= 1u << attribute.location;
    input->binding_mask |= 1u << attribute.binding;
    if (attribute.format == VK_FORMAT_R32G32B32_SFLOAT) input->three_float_mask |= 1u << attribute.location;
    // Keeps the largest end seen per binding: a 12-byte attribute at offset 0 gives 12, then a
    // 4-byte one at offset 12 raises it to 16.
    uint32_t& stride = input->minimum_strides[attribute.binding];
    if (end > stride) stride = static_cast<uint32_t>(end);
  }
  // Programs take their ids from this same counter, so an input and a program do not share an id.
  input->id = program_id_++;
  input->generation = session_id_;
  return input;
}

std::shared_ptr<PrimitiveRenderer::ShaderTextures23> PrimitiveRenderer::create_shader_textures23(
    const Shader23TexturesRequest& request) {
  if ((request.white_fallback_mask & request.black_fallback_mask) != 0) return {};
  for (uint32_t mask : {request.white_fallback_mask, request.black_fallback_mask, request.cube_mask, request.dirty_mask})
    if ((mask & ~kShader23SlotMask) != 0) return {};
  // Residency is given for all slots or for none, so build_shader23_slot can index it by slot once
  // it is not empty.
  if (!request.residency.empty() && request.residency.size() != kShader23Slots) return {};
  if (!ready_ || shader23_texture_sets_ >= kMaxShader23TextureSets) return {};
  try {
    // Counted before the set exists because its deleter counts down, so a set dropped by a failed
    // slot build leaves the total as it was.
    ++shader23_texture_sets_;
    std::shared_ptr<ShaderTextures23> set(new ShaderTextures23{}, Textures23Deleter{this});
    if (shader23_sampling_revision_ == ~uint64_t{0}) throw std::overflow_error("Shader sampling revision exhausted");
    const uint64_t revision = ++shader23_sampling_revision_;
    // Without a previous set from this session every slot is built and dirty_mask is ignored. With
    // one, its slots are copied and only the dirty ones are built again; changes the request makes
    // to other slots have no effect.
    uint32_t rebuild = kShader23SlotMask;
    if (request.previous && request.previous->generation == session_id_) {
      *set = *request.previous;
      rebuild = request.dirty_mask;
    }
    // Written after the copy, which would otherwise leave the previous set's revision in place.
    set->revision = revision;
    set->generation = session_id_;
    uint32_t rebuilt = 0;
    for (uint32_t slot = 0; slot < kShader23Slots; ++slot) {
      if ((rebuild & (1u << slot)) == 0) continue;
      build_shader23_slot(*set, slot, request);
      ++rebuilt;
    }
    ++shader23_sets_made_;
    shader23_slots_rebuilt_ += rebuilt;
    // With three dirty slots, 3 count as rebuilt and 17 as reused.
    if (rebuild != kShader23SlotMask) shader23_slots_reused_ += kShader23Slots - rebuilt;
    return set;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan shader23 textures: %s", error.what());
    return {};
  }
}

void PrimitiveRenderer::build_shader23_slot(ShaderTextures23& set, uint32_t slot,
                                            const Shader23TexturesRequest& request) {
  const uint32_t bit = 1u << slot;
  std::shared_ptr<ImageResource> image = request.images[slot];
  const bool supplied = image != nullptr;
  // An image the caller supplies wins over both fallback masks.
  if (!image && ((request.white_fallback_mask | request.black_fallback_mask) & bit) != 0) {
    image = fallback_image((request.black_fallback_mask & bit) != 0, (request.cube_mask & bit) != 0, slot >= 16);
    if (!image) throw std::runtime_error("Fallback image unavailable");
  }
  set.images[slot] = image;
  // The set may be a copy of the previous one, so the slot is cleared first; otherwise a slot that
  // lost its image would keep its old sampler, identity and mask bits.
  set.samplers[slot].reset();
  set.identities[slot] = {};
  set.transforms[slot] = SamplingResidency{};
  set.bound_mask &= ~bit;
  set.mixed_mask &= ~bit;
  if (!image) return;

  if (image->session != session_id_ || image->sampled_view == VK_NULL_HANDLE ||
      (image->description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0 || image->description.samples != 1)
    throw std::runtime_error("Foreign or incompatible modern sampled image");
  // This copy goes through the residency step and on to get_sampler, while the support and
  // filtering checks read the key as requested. A fallback image ignores the requested residency
  // and uses its own full size and all its mip levels.
  SamplerKey key = request.keys[slot];
  const ImageResidency range = !request.residency.empty() && supplied
                                   ? request.residency[slot]
                                   : ImageResidency{image->description.width, image->description.height,
                                                    image->mip_levels, 0, image->mip_levels};
  compute_image_residency(set.transforms[slot], range, image->description.width, image->description.height,
                          image->mip_levels, image->description.cube != 0, key, sampler_lod_bias_limit_,
                          anisotropy_override_ || anisotropic_filter(key));
  if (slot < 16 && (image->description.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0 &&
      set.transforms[slot].control[1] != 0.0f)
    throw std::runtime_error("Resident depth sampling is not qualified");
  if (!sampler_state_supported(request.keys[slot]))
    throw std::runtime_error("Modern sampler state is outside the implemented point/linear and standard-border subset");
  if (image->description.signed_as_unsigned != 0) {
    if (image->unsigned_view == VK_NULL_HANDLE) throw std::runtime_error("Mixed-sign image has no unsigned view");
    set.mixed_mask |= bit;
  }
  if (linear_filtering(request.keys[slot])) {
    if (image->description.format == VK_FORMAT_R32G32B32A32_SFLOAT && !rgba32f_sampling_)
      throw std::runtime_error("RGBA32F filtering unsupported by selected device");
    if (image->linear_filter == 0) throw std::runtime_error("Packed UNORM filtering unsupported by selected device");
  }
  set.samplers[slot] = get_sampler(key);
  set.identities[slot] = {image->id, reinterpret_cast<uint64_t>(set.samplers[slot]->handle)};
  set.bound_mask |= bit;
}

void PrimitiveRenderer::Textures23Deleter::operator()(ShaderTextures23* textures) const noexcept {
  // Frees the set on return. The count lives in the renderer, which must therefore outlive its
  // sets.
  std::unique_ptr<ShaderTextures23> owned(textures);
  --renderer->shader23_texture_sets_;
}

}  // namespace vorla::vk
