/*
 * Turns intermediate operations into Vulkan renderer calls: it builds vertex input layouts from
 * declarations and binds the textures and samplers of the fixed stages. Layout creation checks the
 * source's lifetime and every attribute before it asks the renderer for an object. Texture binding
 * goes through fixed_, which keeps the last slots, sampler keys and images, so a rebind happens
 * only when one of them, the frame serial or the renderer's binding generation differs. Failures
 * surface as std::runtime_error, except in begin_recording, which returns false.
 */
#include "runtime/vk/execution/native_executor.h"

#include <array>
#include <cstddef>
#include <stdexcept>

#include "runtime/vk/same_bytes.h"
#include "runtime/vk/shader23_resources.h"

namespace vorla::execution {

namespace {

// The fields of two sampler slots after their images are the same.
bool same_sampling(const ir::SampleBinding& a, const ir::SampleBinding& b) {
  constexpr std::size_t kFirst = offsetof(ir::SampleBinding, address_u);
  // The byte compare starts at address_u, so it skips the image only while the image sits at
  // offset 0 and ends before that field. Reordering SampleBinding breaks the build here instead of
  // the comparison.
  static_assert(offsetof(ir::SampleBinding, image) == 0 && kFirst >= sizeof(ir::ResourceRef));
  return vk::same_bytes(reinterpret_cast<const std::uint8_t*>(&a) + kFirst,
                        reinterpret_cast<const std::uint8_t*>(&b) + kFirst, sizeof(ir::SampleBinding) - kFirst);
}

// What one shader model 2/3 input record costs beside its attribute list.
constexpr std::uint64_t kInputRecordBytes = 352;

// Indexed by value type; types 0 to 7 are the Direct3D 8 declaration types
// FLOAT1 to SHORT4 in their order.
constexpr std::array<VkFormat, ir::kLargestValueType + 1> kValueFormats = {
    VK_FORMAT_R32_SFLOAT,          VK_FORMAT_R32G32_SFLOAT,       VK_FORMAT_R32G32B32_SFLOAT,
    VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM,      VK_FORMAT_R8G8B8A8_USCALED,
    VK_FORMAT_R16G16_SSCALED,      VK_FORMAT_R16G16B16A16_SSCALED, VK_FORMAT_R8G8B8A8_UNORM,
    VK_FORMAT_R16G16_SNORM,        VK_FORMAT_R16G16B16A16_SNORM,  VK_FORMAT_R16G16_UNORM,
    VK_FORMAT_R16G16B16A16_UNORM,  VK_FORMAT_R16G16_SFLOAT,       VK_FORMAT_R16G16B16A16_SFLOAT,
};

}  // namespace

// Zero is VK_FORMAT_UNDEFINED and doubles as the "unsupported" result, which
// create_native_input_layout turns into an exception. Type 2 gives VK_FORMAT_R32G32B32_SFLOAT; an
// index past the table gives 0.
std::uint32_t input_value_format(ir::ValueType type) {
  const auto index = static_cast<std::size_t>(type);
  return index < kValueFormats.size() ? static_cast<std::uint32_t>(kValueFormats[index]) : 0u;
}

NativeResourceRecord& create_native_input_layout(NativeResourceRecord& record, vk::PrimitiveRenderer& renderer,
                                                 const ir::CreateInputLayout& operation, SourceLifetimes lifetimes) {
  record.description.resource = operation.resource;
  record.source = find_native_entry_by_key(operation.resource, lifetimes);
  // A throw from here on leaves the record with its resource and source already set, but with
  // input, attributes and extent untouched.
  if (record.source.expired()) throw std::runtime_error("Native input creation lacks source lifetime");
  // Keeps the loop below inside the sixteen-entry local array; exactly 16 elements still pass.
  if (operation.element_count > 16) throw std::runtime_error("Native input declaration exceeds sixteen attributes");

  std::array<vk::Shader23Attribute, 16> attributes{};
  for (std::uint32_t i = 0; i < operation.element_count; ++i) {
    const ir::InputElement& element = operation.elements[i];
    const std::uint32_t format = input_value_format(element.value_type);
    if (format == 0) throw std::runtime_error("Native input format is unsupported");
    attributes[i] = {element.location, element.stream, format, element.offset};
  }
  record.input = renderer.create_shader_input23(attributes.data(), operation.element_count);
  record.attributes.assign(operation.elements, operation.elements + operation.element_count);
  // The fixed record cost counts only when the renderer returned an input object. Three elements
  // with one cost 3 * sizeof(ir::InputElement) + 352.
  record.description.byte_extent =
      std::uint64_t{operation.element_count} * sizeof(ir::InputElement) + (record.input ? kInputRecordBytes : 0);
  return record;
}

// Can be called repeatedly within a frame: when recording is already open, no second frame is
// begun.
bool begin_recording(vk::PrimitiveRenderer& renderer) {
  if (!renderer.ready()) return false;
  return renderer.recording() || renderer.begin_frame();
}

vk::SemanticSamplerState semantic_sampler_state(const ir::SampleBinding& binding) {
  vk::SemanticSamplerState state;
  state.address_u = binding.address_u;
  state.address_v = binding.address_v;
  state.min_filter = binding.min_filter;
  state.mag_filter = binding.mag_filter;
  state.mip_filter = binding.mip_filter;
  state.border_color = binding.border_color;
  state.max_mip_level = binding.max_mip_level;
  state.texture_lod = binding.state_word;
  state.level_count = binding.state_word3;
  state.reserved = binding.state_word2;
  state.max_anisotropy = binding.max_anisotropy;
  state.mip_lod_bias = binding.mip_lod_bias;
  // Two flags share state_flags: the low byte goes to cube_image and the bits above it to
  // depth_compare. 0x0100 gives 0 and 1.
  state.cube_image = static_cast<std::uint8_t>(binding.state_flags & 0xFF);
  state.depth_compare = static_cast<std::uint8_t>(binding.state_flags >> 8);
  state.reserved_byte = binding.state_flag_byte;
  return state;
}

NativeExecutor::NativeExecutor(vk::PrimitiveRenderer& renderer, Resources& resources, EffectConsumer* effects)
    : renderer_(renderer), resources_(resources), effects_(effects) {}

// Returns the first block with the matching schema, or null when there is none. The pointer refers
// to the draw's own parameters, so it must not outlive them.
const ir::ParameterBlock* receiver_camera_parameter(const ir::Draw& draw) {
  for (const ir::ParameterBlock& block : draw.parameters) {
    if (block.schema == kReceiverCameraSchema) return &block;
  }
  return nullptr;
}

void NativeExecutor::execute_sampled_bindings(const ir::BindSamples& operation) {
  if (!begin_recording(renderer_)) throw std::runtime_error("Native sampled binding begin recording failed");
  bind_fixed_textures(operation.samples, operation.slot_mask);
}

void NativeExecutor::bind_fixed_textures(const ir::SampleBinding* slots, std::uint32_t mask) {
  // Invalid until the binding is made, so that a throw leaves nothing half
  // kept for the next draw.
  const bool was_valid = fixed_.valid;
  fixed_.valid = false;
  // Identical slots still need a new bind when the frame or the renderer's binding generation has
  // moved on since the last one.
  bool changed = !was_valid || fixed_.frame_serial != renderer_.frame_serial() ||
                 fixed_.binding_generation != renderer_.texture_binding_generation();
  for (std::uint32_t stage = 0; stage < kStages; ++stage) {
    const ir::SampleBinding& slot = slots[stage];
    // Slots compare byte for byte (they hold no padding, so equal fields are
    // equal bytes wherever the slot was made). Most draws change a stage's
    // image alone, and the key is made of the fields after it.
    if (!was_valid || !vk::same_bytes(slot, fixed_.slots[stage])) {
      // The was_valid test comes first so that slots left by an interrupted bind are not trusted
      // as a match. If only the image differs, the converted key is kept.
      if (!was_valid || !same_sampling(slot, fixed_.slots[stage])) {
        fixed_.keys[stage] = vk::convert_semantic_sampler_state(semantic_sampler_state(slot));
      }
      fixed_.slots[stage] = slot;
      changed = true;
    }
    // Bit n of the mask enables stage n, so 0x5 samples stages 0 and 2. Slots and keys are updated
    // for masked-off stages too.
    const bool sampled = (mask & (1u << stage)) != 0;
    if (sampled && !is_empty(slot.image)) {
      if (resources_.refresh_image_owner(slot.image, fixed_.images[stage])) changed = true;
      continue;
    }
    // Stays null for a stage that is not sampled, or has neither an image nor a fallback, which
    // also drops the image held from an earlier bind.
    std::shared_ptr<vk::ImageResource> image;
    if (sampled && slot.missing_image_fallback != 0) {
      image = renderer_.fallback_image(slot.missing_image_fallback == 2, fixed_.keys[stage].cube != 0, false);
      if (!image) throw std::runtime_error("Native fixed fallback image unavailable");
    }
    if (image != fixed_.images[stage]) {
      fixed_.images[stage] = std::move(image);
      changed = true;
    }
  }
  if (changed) {
    if (!renderer_.bind_textures(fixed_.images, fixed_.keys, nullptr, 0)) {
      throw std::runtime_error("Native fixed sampled binding failed");
    }
    // Read after the bind, so that a generation change made by the bind itself does not force
    // another one next time.
    fixed_.frame_serial = renderer_.frame_serial();
    fixed_.binding_generation = renderer_.texture_binding_generation();
  }
  fixed_.valid = true;
}

}  // namespace vorla::execution
