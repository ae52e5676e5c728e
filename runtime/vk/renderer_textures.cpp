// Texture binding, the sampler cache, textures from Direct3D texel data and
// the 1x1 fallback images of unbound stages.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "runtime/vk/primitive_renderer.h"
#include "runtime/vk/renderer_internal.h"
#include "runtime/vk/same_bytes.h"

namespace vorla::vk {
namespace {


// This bound covers samplers cached across frames, where reaching it evicts the least recently
// used one. The next two bound a single frame slot, where reaching them makes bind_textures submit
// the frame and continue in the next slot.
constexpr size_t kSamplerCacheCapacity = 256;
constexpr size_t kFrameSamplerLimit = 512;
constexpr size_t kFrameDescriptorSets = 1024;
// Counts the levels of all faces together, so a cube can have at most 192 / 6 = 32 levels per
// face.
constexpr uint32_t kMaxTextureLevels = 192;

constexpr VkPipelineStageFlags kFragmentStage = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
constexpr VkAccessFlags kShaderRead = VK_ACCESS_SHADER_READ_BIT;

// Direct3D texture address modes 1-4 (the IR admits no other value).
constexpr VkSamplerAddressMode kAddressModes[] = {
    VK_SAMPLER_ADDRESS_MODE_REPEAT,           // 1 wrap
    VK_SAMPLER_ADDRESS_MODE_MIRRORED_REPEAT,  // 2 mirror
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE,    // 3 clamp
    VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_BORDER,  // 4 border
};

VkSamplerAddressMode sampler_address_mode(uint32_t address) {
  // The range test must come before the subtraction, because address 0 would otherwise wrap to a
  // huge index. Address 3 reads entry 2, clamp to edge.
  if (address < 1 || address > std::size(kAddressModes)) throw std::runtime_error("Unsupported texture address mode");
  return kAddressModes[address - 1];
}

// The bias a sampler may carry: finite, within the device's limit, and never
// negative zero (so that 0 and -0 share one sampler).
float clamp_lod_bias(float bias, float limit) {
  // Tested before the clamp, because std::clamp hands a NaN back unchanged and it would end up in
  // the cache key.
  if (!std::isfinite(bias)) throw std::runtime_error("Non-finite sampler LOD bias");
  bias = std::clamp(bias, -limit, limit);
  return bias == 0.0f ? 0.0f : bias;
}

// Comparing bit patterns as integers gives keys a total order even for values that do not order as
// floats. The cost is that 0 and -0 differ here, which is why clamp_lod_bias folds them together
// before a key is looked up.
uint32_t float_bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  return bits;
}

}  // namespace

// Orders keys field by field in the sequence of the two arrays, and the first difference decides.
// Both arrays must list the same fields in the same order. A field left out would let two
// different samplers share one cache entry.
int compare_sampler_keys(const SamplerKey& a, const SamplerKey& b) {
  const uint32_t left[] = {a.address_u,   a.address_v,      a.mag_filter,      a.min_filter,     a.mip_filter,
                           a.border_color, float_bits(a.lod_bias), a.max_mip_level, a.min_level, a.level_count,
                           a.cube,        a.depth_compare,  a.resident_level,  a.resident,       a.max_anisotropy};
  const uint32_t right[] = {b.address_u,   b.address_v,      b.mag_filter,      b.min_filter,     b.mip_filter,
                            b.border_color, float_bits(b.lod_bias), b.max_mip_level, b.min_level, b.level_count,
                            b.cube,        b.depth_compare,  b.resident_level,  b.resident,       b.max_anisotropy};
  for (size_t i = 0; i < std::size(left); ++i)
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  return 0;
}

bool PrimitiveRenderer::SamplerKeyLess::operator()(const SamplerKey& a, const SamplerKey& b) const {
  return compare_sampler_keys(a, b) < 0;
}

void PrimitiveRenderer::init_sampler_keys(SamplerKey* keys, size_t count) {
  for (size_t i = 0; i < count; ++i) keys[i] = SamplerKey{};
}

// The call text serves as both the log entry and the exception message, so bind_textures and
// create_texture report the failing call when they catch it.
void PrimitiveRenderer::check_texture_result(VkResult result, const char* call) {
  if (result == VK_SUCCESS) return;
  log_message(LogLevel::Error, "Vulkan texture operation failed: %s VkResult=%d", call, static_cast<int>(result));
  throw std::runtime_error(call);
}

// A format that was never entered in the table counts as unsupported, just like one entered as
// false.
bool PrimitiveRenderer::format_supported(uint32_t d3d_format) const {
  const auto found = format_support_.find(d3d_format);
  return found != format_support_.end() && found->second;
}

// Checks that an image holding only some mips of a larger logical texture matches its declared
// range. It then adapts the key to the image's own level numbering and fills the record of size
// ratios, first level and bias. The key is an in-out parameter: its level_count and cube are
// overwritten whatever the caller put there.
void PrimitiveRenderer::compute_image_residency(SamplingResidency& out, const ImageResidency& range, uint32_t width,
                                                uint32_t height, uint32_t levels, bool cube, SamplerKey& key,
                                                float max_lod_bias, bool anisotropic) const {
  const auto invalid = [] { throw std::runtime_error("Invalid logical resident image range"); };
  if (range.logical_width == 0 || range.logical_height == 0 || range.logical_levels == 0 ||
      range.resident_levels == 0) {
    invalid();
  }
  const uint32_t first = range.first_level;
  // The first test keeps the subtraction from wrapping, and the last keeps the shifts below within
  // 32 bits. With 10 logical levels and first 3, up to 7 resident levels pass.
  if (first >= range.logical_levels || range.logical_levels - first < range.resident_levels || first >= 32) invalid();
  // The image must have exactly the size of logical level first. For a 1024x512 texture with first
  // 2 that is 256x128, and a side never shrinks below 1.
  if (std::max(1u, range.logical_width >> first) != width || std::max(1u, range.logical_height >> first) != height)
    invalid();
  if (range.resident_levels != levels || (cube && range.logical_height != range.logical_width)) invalid();

  // The range is partial when levels are absent at either end, so an image that lacks just its
  // smallest mips also counts.
  const bool partial = first > 0 || range.logical_levels != range.resident_levels;
  if (partial && anisotropic) throw std::runtime_error("Resident mip sampling with anisotropy is not qualified");

  key.lod_bias = clamp_lod_bias(key.lod_bias, max_lod_bias);
  key.level_count = range.resident_levels;
  key.cube = cube ? 1 : 0;
  if (partial) {
    key.resident = 1;
    // Translates the most detailed level allowed from logical to image numbering. With 10 logical
    // levels, first 3 and max_mip_level 5, this is 5 - 3 = 2. With max_mip_level 1 the value is
    // raised to 3 and gives 0, since finer levels are not in the image.
    key.resident_level =
        key.mip_filter != 0 ? std::max(std::min(range.logical_levels - 1, key.max_mip_level), first) - first : 0;
    // Level 0 of this image is already a reduced logical level, so the hardware can see
    // magnification where the full texture would be minified. Using the min filter for both keeps
    // the result that of minification.
    if (first > 0) key.mag_filter = key.min_filter;
  }

  const double scale = static_cast<double>(uint64_t{1} << first);  // first < 32, so exact
  // The ratio differs from 1 only where halving rounded down. A logical width of 100 with first 3
  // gives an image 12 wide, so the ratio is 100 / (12 * 8), about 1.042.
  out.geometry[0] = static_cast<float>(range.logical_width / (width * scale));
  out.geometry[1] = static_cast<float>(range.logical_height / (height * scale));
  out.geometry[2] = static_cast<float>(first);
  out.geometry[3] = key.lod_bias;
  out.control[0] = 0.0f;
  out.control[1] = partial ? 1.0f : 0.0f;
  out.control[2] = 0.0f;
  out.control[3] = 0.0f;
}

std::shared_ptr<PrimitiveRenderer::Sampler> PrimitiveRenderer::get_sampler(SamplerKey key) {
  return sampler_entry(key)->second.sampler;
}

// Reduces the key to the fields that affect the result, then looks it up or creates the sampler.
// Requests that differ only in ignored fields therefore share one entry. Each rewrite of the key
// has to happen before the lookup, since the final key is also what the map and the recency list
// store.
PrimitiveRenderer::SamplerCache::iterator PrimitiveRenderer::sampler_entry(SamplerKey key) {
  if (soft_shadow_sampling_ && key.depth_compare != 0) {
    // Turns off the hardware comparison and all filtering, so the shader receives single stored
    // depth values.
    key.depth_compare = 0;
    key.mag_filter = 1;
    key.min_filter = 1;
    key.mip_filter = 0;
  }
  if (key.cube != 0) {
    // Without the non-seamless flag, Vulkan filters across the edges of cube faces, so linear
    // filtering is refused instead of blending neighbouring faces.
    if ((key.mag_filter > 1 || key.min_filter > 1) && !non_seamless_cube_map_)
      throw std::runtime_error("Native cube filtering requires nonSeamlessCubeMap support");
    key.address_u = 3;
    key.address_v = 3;
    key.border_color = 0;
  }
  key.lod_bias = clamp_lod_bias(key.lod_bias, sampler_lod_bias_limit_);
  if (key.resident != 0) {
    // A resident key takes its lowest level from resident_level alone, so the two unused fields
    // are zeroed to avoid duplicate entries.
    key.max_mip_level = 0;
    key.min_level = 0;
    if (key.mip_filter == 0) key.resident_level = 0;
  } else {
    // Folds both level limits into max_mip_level, which becomes the minimum LOD. For 5 levels with
    // mip filtering, max_mip_level 7 and min_level 0 give 4, the last level. Without mip filtering
    // max_mip_level is ignored, so min_level 2 gives 2.
    const uint32_t wanted = std::max(key.mip_filter != 0 ? key.max_mip_level : 0u, key.min_level);
    key.max_mip_level = std::min(key.level_count == 0 ? 0u : key.level_count - 1, wanted);
    key.min_level = 0;
  }
  // The border colour is read only where an address mode clamps to it.
  if (key.address_u != 4 && key.address_v != 4) key.border_color = 0;

  const bool anisotropic = anisotropic_filter(key);
  // The session's maximum, not the driver's limit: a device made without
  // the anisotropy feature must sample with 1, whatever its limit says.
  if (anisotropic && max_anisotropy_ <= 1.0f)
    throw std::runtime_error("Anisotropic sampler unsupported by selected device");
  const uint32_t device_max = std::max(1u, static_cast<uint32_t>(max_anisotropy_));
  // With a device maximum of 16 and a requested 4, an anisotropic key gets 4, or 16 under either
  // the override or the native-maximum mode. The override also raises a fully linear key with at
  // least two levels to 16, and other keys get 1.
  uint32_t anisotropy = device_max;
  if (anisotropic) {
    if (!anisotropy_override_ && !native_max_anisotropy_)
      anisotropy = std::min(device_max, std::max(1u, key.max_anisotropy));
  } else if (!(anisotropy_override_ && key.mag_filter == 2 && key.min_filter == 2 && key.mip_filter == 2 &&
               key.level_count >= 2)) {
    anisotropy = 1;
  }
  // The resolved value replaces the requested one, so a change of mode leads to a different key
  // rather than to a sampler made under the old mode.
  key.max_anisotropy = anisotropy;

  if (const auto found = samplers_.find(key); found != samplers_.end()) {
    // Splicing moves the list node to the most recent end without copying it, so the iterator
    // stored in the map entry stays valid.
    sampler_recency_.splice(sampler_recency_.end(), sampler_recency_, found->second.recency);
    ++sampler_hits_;
    return found;
  }

  auto info = make_struct<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  if (key.cube != 0 && non_seamless_cube_map_) info.flags = VK_SAMPLER_CREATE_NON_SEAMLESS_CUBE_MAP_BIT_EXT;
  info.magFilter = key.mag_filter > 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.minFilter = key.min_filter > 1 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
  info.mipmapMode = key.mip_filter == 2 ? VK_SAMPLER_MIPMAP_MODE_LINEAR : VK_SAMPLER_MIPMAP_MODE_NEAREST;
  info.addressModeU = sampler_address_mode(key.address_u);
  info.addressModeV = sampler_address_mode(key.address_v);
  info.addressModeW = key.cube != 0 ? VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE : VK_SAMPLER_ADDRESS_MODE_REPEAT;
  info.mipLodBias = key.lod_bias;
  info.anisotropyEnable = anisotropy > 1 ? VK_TRUE : VK_FALSE;
  info.maxAnisotropy = static_cast<float>(anisotropy);
  info.compareEnable = key.depth_compare != 0 ? VK_TRUE : VK_FALSE;
  info.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
  // Image level numbers act as LODs here, and a higher minimum hides the more detailed levels.
  info.minLod = static_cast<float>(key.resident != 0 ? key.resident_level : key.max_mip_level);
  // Equal limits pin sampling to one level when mip filtering is off. Otherwise the upper limit
  // lies far past any real level, and the image's own level count ends the chain.
  info.maxLod = key.mip_filter != 0 ? 1000.0f : info.minLod;
  info.borderColor = key.border_color == 0xFFFFFFFFu   ? VK_BORDER_COLOR_FLOAT_OPAQUE_WHITE
                     : key.border_color == 0xFF000000u ? VK_BORDER_COLOR_FLOAT_OPAQUE_BLACK
                                                       : VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  auto sampler = std::make_shared<Sampler>();
  sampler->device = device_;
  sampler->destroy = api_.vkDestroySampler;
  // Creation comes before eviction, so a failed call throws with the cache unchanged.
  check_texture_result(api_.vkCreateSampler(device_, &info, nullptr, &sampler->handle),
                       "api_.vkCreateSampler(device_,&info,nullptr,&sampler->handle)");
  ++sampler_creates_;

  // An evicted sampler lives on in the frames that retain it.
  if (samplers_.size() >= kSamplerCacheCapacity) {
    // The map entry goes first because the key used to find it lives in the list node that the
    // next line removes. The counter then tells bind_stage that its stored map iterators may be
    // dangling.
    samplers_.erase(sampler_recency_.front());
    sampler_recency_.pop_front();
    ++sampler_evictions_;
  }
  // The list node must exist before the map entry, which stores an iterator to it. If the
  // insertion throws, the node is removed again, so that list and map keep holding the same keys.
  sampler_recency_.push_back(key);
  SamplerCache::iterator entry;
  try {
    entry = samplers_.emplace(key, SamplerCacheEntry{sampler, std::prev(sampler_recency_.end())}).first;
  } catch (...) {
    sampler_recency_.pop_back();
    throw;
  }
  sampler_cache_peak_ = std::max(sampler_cache_peak_, samplers_.size());
  log_message(LogLevel::Debug,
              "Vulkan session=%llu sampler create: address=%lu,%lu min=%lu mag=%lu mip=%lu minLOD=%g bias=%g "
              "anisotropy=%g cached=%zu",
              ull(session_id_), static_cast<unsigned long>(key.address_u), static_cast<unsigned long>(key.address_v),
              static_cast<unsigned long>(key.min_filter), static_cast<unsigned long>(key.mag_filter),
              static_cast<unsigned long>(key.mip_filter), static_cast<double>(info.minLod),
              static_cast<double>(key.lod_bias), static_cast<double>(anisotropy), samplers_.size());
  return entry;
}

// The full path for one stage: picks the image or the fallback, validates it against the range and
// the device, obtains the sampler and stores the result. Any refusal is thrown, and bind_textures
// turns it into a false return.
PrimitiveRenderer::SamplerCache::iterator PrimitiveRenderer::derive_stage_binding(
    StageBinding& binding, const std::shared_ptr<ImageResource>& image, const SamplerKey& key,
    const ImageResidency* range) {
  // Invalid until every check has passed, so that a stage that threw is
  // derived afresh next time.
  binding.valid = false;
  std::shared_ptr<ImageResource> sampled = image;
  if (sampled) {
    // An image is accepted only if it belongs to this session, has a view to sample, was created
    // for sampling and is not multisampled.
    if (sampled->session != session_id_ || sampled->sampled_view == VK_NULL_HANDLE ||
        (sampled->description.usage & VK_IMAGE_USAGE_SAMPLED_BIT) == 0 || sampled->description.samples != 1) {
      throw std::runtime_error("Foreign or incompatible sampled image");
    }
  } else {
    sampled = fallback_image(false, false, false);
    if (!sampled) throw std::runtime_error("Fallback texture unavailable");
  }
  SamplerKey derived = key;
  // Describes an image with no levels left out: first level 0 and all levels resident. It passes
  // the range checks with size ratios of 1.
  const ImageResidency whole{sampled->description.width, sampled->description.height, sampled->mip_levels, 0,
                             sampled->mip_levels};
  // A range given for an unbound stage is not applied, since it does not describe the fallback
  // image. It is still recorded in the source, so the next comparison can match.
  const ImageResidency& used = range != nullptr && image ? *range : whole;
  // The override counts as anisotropy whatever the filters are, so while it is on, a partial range
  // is refused.
  const bool anisotropic = anisotropy_override_ || anisotropic_filter(derived);
  SamplingResidency record;
  compute_image_residency(record, used, sampled->description.width, sampled->description.height, sampled->mip_levels,
                          sampled->description.cube != 0, derived, sampler_lod_bias_limit_, anisotropic);
  if ((sampled->description.aspect & VK_IMAGE_ASPECT_DEPTH_BIT) != 0 && record.control[1] != 0.0f)
    throw std::runtime_error("Resident depth sampling is not qualified");
  // The fixed stages read one view per stage; only a programmable
  // sampler reads a mixed-sign image through its unsigned view.
  if (sampled->description.signed_as_unsigned != 0)
    throw std::runtime_error("Mixed-sign image requires a mixed programmable sampler");
  if (linear_filtering(derived)) {
    if (sampled->description.format == VK_FORMAT_R32G32B32A32_SFLOAT && !rgba32f_sampling_)
      throw std::runtime_error("RGBA32F filtering unsupported by selected device");
    if (sampled->linear_filter == 0) throw std::runtime_error("Packed UNORM filtering unsupported by selected device");
  }
  const SamplerCache::iterator entry = sampler_entry(derived);
  settle_stage_binding(binding, std::move(sampled), entry->second.sampler, record, !image, stage_source(key, range));
  return entry;
}

// Snapshots everything a later call compares to decide whether a stage can be kept. The key is
// stored as requested, before any rewriting. A new mode that changes how sampler_entry builds a
// sampler must be added both here and in same_stage_source, or stages would keep a stale sampler.
PrimitiveRenderer::StageSource PrimitiveRenderer::stage_source(const SamplerKey& key,
                                                               const ImageResidency* range) const {
  StageSource source;
  source.has_range = range != nullptr;
  source.soft_shadow = soft_shadow_sampling_;
  source.anisotropy_override = anisotropy_override_;
  source.native_max_anisotropy = native_max_anisotropy_;
  source.session = session_id_;
  source.key = key;
  if (range != nullptr) source.range = *range;
  return source;
}

bool PrimitiveRenderer::same_stage_source(const StageSource& source, const SamplerKey& key,
                                          const ImageResidency* range) const {
  // A missing range matches only a missing range. An explicit range that covers the whole image
  // still counts as different and causes a new derivation.
  const bool same_range = range != nullptr ? source.has_range && same_bytes(*range, source.range) : !source.has_range;
  return same_range && source.key == key && source.session == session_id_ &&
         source.soft_shadow == soft_shadow_sampling_ && source.anisotropy_override == anisotropy_override_ &&
         source.native_max_anisotropy == native_max_anisotropy_;
}

void PrimitiveRenderer::settle_stage_binding(StageBinding& binding, std::shared_ptr<ImageResource> sampled,
                                             const std::shared_ptr<Sampler>& sampler, const SamplingResidency& record,
                                             bool fallback, const StageSource& source) {
  binding.sampler = sampler;
  binding.image = std::move(sampled);
  binding.record = record;
  binding.fallback = fallback;
  binding.source = source;
  // Set last, and only after the caller's checks have passed. The binding then shares ownership of
  // both image and sampler, so evicting the sampler from the cache does not take it away from the
  // stage.
  binding.valid = true;
}

void PrimitiveRenderer::bind_stage(uint32_t stage, const std::shared_ptr<ImageResource>& image, const SamplerKey& key,
                                   const ImageResidency* range) {
  StageBinding& binding = stage_bindings_[stage];
  // Each stage remembers several results, in a slot chosen by image id, so switching between a few
  // images avoids repeating the checks. Images whose ids fall on the same slot replace each other.
  // An unbound stage uses slot 0.
  StageDerivation& known = stage_derivations_[stage][(image ? image->id : 0) % kStageDerivations];
  // The raw pointer does not own the image, so the id is compared too, in case a new image
  // occupies a freed address. The eviction count must match before known.sampler is used, since an
  // eviction anywhere in the cache could have removed the entry it points to.
  if (known.valid && known.image == image.get() && (!image || known.image_id == image->id) &&
      (!image || image->session == session_id_) && known.evictions == sampler_evictions_ &&
      same_stage_source(known.source, key, range)) {
    // What derive_stage_binding would find again, get_sampler's hit included.
    binding.valid = false;
    std::shared_ptr<ImageResource> sampled = image ? image : fallback_image(false, false, false);
    if (!sampled) throw std::runtime_error("Fallback texture unavailable");
    // Keeps the recency order and hit count as a real lookup would. Without this, a sampler in
    // constant use through this path would look old and be evicted.
    sampler_recency_.splice(sampler_recency_.end(), sampler_recency_, known.sampler->second.recency);
    ++sampler_hits_;
    settle_stage_binding(binding, std::move(sampled), known.sampler->second.sampler, known.record, !image,
                         known.source);
    return;
  }
  // Cleared first, so the slot stays unusable if the derivation throws.
  known.valid = false;
  const SamplerCache::iterator sampler = derive_stage_binding(binding, image, key, range);
  // The eviction count is read after the derivation, so an eviction made while inserting this very
  // sampler does not invalidate the new record.
  known = {true, image.get(), image ? image->id : 0, sampler_evictions_, binding.source, binding.record, sampler};
}

PrimitiveRenderer::FrameContext::RecentTextureSet& PrimitiveRenderer::recent_texture_set(
    FrameContext& frame, const std::array<uint64_t, 2 * kTextureStages>& key) {
  // Folded first and mixed once: a chain of multiplies would cost more than
  // the lookup saves.
  uint64_t folded = 0;
  // The shift depends on the position, so one sampler handle used by two adjacent stages does not
  // cancel itself out in the XOR.
  for (uint32_t i = 0; i < key.size(); ++i) folded ^= key[i] << (i % 8);
  const uint64_t mix = folded * uint64_t{0x9E3779B97F4A7C15};
  // The index comes from the upper half of the product, which the low bits of the folded value
  // also reach. Two keys may share a slot, which costs only a map lookup because find_texture_set
  // compares whole keys.
  return frame.recent_texture_sets[(mix >> 32) % frame.recent_texture_sets.size()];
}

VkDescriptorSet PrimitiveRenderer::find_texture_set(FrameContext& frame,
                                                    const std::array<uint64_t, 2 * kTextureStages>& key) {
  FrameContext::RecentTextureSet& recent = recent_texture_set(frame, key);
  // This returns without consulting frame.texture_sets, so the two must be emptied together
  // whenever a frame's sets are reset.
  if (recent.set != VK_NULL_HANDLE && same_bytes(recent.key, key)) return recent.set;
  const auto found = frame.texture_sets.find(key);
  if (found == frame.texture_sets.end()) return VK_NULL_HANDLE;
  recent = {key, found->second};
  return found->second;
}

// Settles each stage, finds a descriptor set for the combination, moves to a new frame slot if a
// limit is reached, then retains the resources and publishes the set. Bad state and caught
// exceptions give false. Stages settled before a failure keep their new bindings, while
// frame.current_set is not touched.
bool PrimitiveRenderer::bind_textures(const std::array<std::shared_ptr<ImageResource>, kTextureStages>& images,
                                      const std::array<SamplerKey, kTextureStages>& keys,
                                      const ImageResidency* residency, uint32_t residency_count) {
  // Residency is given for all stages or for none.
  if (!ready_ || !recording_ || (residency_count != 0 && residency_count != kTextureStages)) return false;
  if (residency_count != 0 && residency == nullptr) return false;
  try {
    std::array<uint64_t, 2 * kTextureStages> descriptor_key;
    uint32_t mask = 0;
    for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
      const std::shared_ptr<ImageResource>& image = images[stage];
      const ImageResidency* range = residency_count == kTextureStages ? &residency[stage] : nullptr;
      StageBinding& binding = stage_bindings_[stage];
      // Only a stage whose image, key or residency, or a sampling mode its
      // sampler follows, changed is checked and derived again; the others
      // keep what they derived last time.
      const bool same_image = image ? !binding.fallback && binding.image == image : binding.fallback;
      // An unbound stage counts as unchanged while it still holds the fallback, and a bound one
      // only if it holds this very image and not as a fallback.
      if (!binding.valid || !same_image || !same_stage_source(binding.source, keys[stage], range)) {
        bind_stage(stage, image, keys[stage], range);
      }
      if (image) mask |= 1u << stage;
      descriptor_key[2 * stage] = binding.image->id;
      descriptor_key[2 * stage + 1] = reinterpret_cast<uint64_t>(binding.sampler->handle);
    }

    // A frame slot holds a bounded number of sets and samplers; past either
    // bound the frame is submitted and the next slot continues.
    VkDescriptorSet found = find_texture_set(active_frame(), descriptor_key);
    // Counts the distinct samplers this frame does not retain yet. If two stages share one new
    // sampler and a third has another, the answer is 2. With 511 already retained that makes 513,
    // which exceeds the limit and starts a new slot.
    const auto new_samplers = [&] {
      size_t count = 0;
      for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
        const Sampler* sampler = stage_bindings_[stage].sampler.get();
        if (sampler->retained_frame == frame_serial_) continue;
        bool earlier = false;
        for (uint32_t other = 0; other < stage; ++other) earlier |= stage_bindings_[other].sampler.get() == sampler;
        if (!earlier) ++count;
      }
      return count;
    };
    if ((found == VK_NULL_HANDLE && active_frame().texture_sets.size() >= kFrameDescriptorSets) ||
        active_frame().retained_samplers.size() + new_samplers() > kFrameSamplerLimit) {
      submit_frame(true);
      advance_slot();
      if (!begin_frame()) return false;
      ++texture_rollovers_;
      // Sets belong to a frame slot, so the one found earlier cannot be used here. The new slot
      // may already have a match or may need a fresh set.
      found = find_texture_set(active_frame(), descriptor_key);
    }

    // Taken only now, because a reference from before the rollover would name the slot that was
    // just submitted.
    FrameContext& frame = active_frame();
    for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
      const StageBinding& binding = stage_bindings_[stage];
      // The unbound stages share one fallback image, which the stage before
      // has already retained and made readable.
      if (stage == 0 || binding.image != stage_bindings_[stage - 1].image) {
        retain_image_for_frame(binding.image);
        transition_image(binding.image, 0, binding.image->mip_levels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                         kFragmentStage, kShaderRead);
      }
      Sampler& sampler = *binding.sampler;
      // The serial marks a sampler as retained, so it enters the list once per frame however many
      // stages or calls use it. The list's shared pointer keeps it alive after a cache eviction.
      if (sampler.retained_frame != frame_serial_) {
        frame.retained_samplers.push_back(binding.sampler);
        sampler.retained_frame = frame_serial_;
      }
    }
    peak_batch_samplers_ = std::max(peak_batch_samplers_, frame.retained_samplers.size());

    VkDescriptorSet set = found;
    if (set != VK_NULL_HANDLE) {
      ++descriptor_hits_;
    } else {
      auto allocation = make_struct<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
      allocation.descriptorPool = frame.descriptor_pool;
      allocation.descriptorSetCount = 1;
      allocation.pSetLayouts = &descriptor_layout_;
      check_texture_result(api_.vkAllocateDescriptorSets(device_, &allocation, &set),
                           "api_.vkAllocateDescriptorSets(device_,&allocation,&set)");
      std::array<VkDescriptorImageInfo, kTextureStages> image_infos;
      for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
        const StageBinding& binding = stage_bindings_[stage];
        image_infos[stage] = {binding.sampler->handle, binding.image->sampled_view,
                              VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL};
      }
      // The offsets stay 0 because dynamic uniform buffers take their real offset when the set is
      // bound. One set can therefore serve many draws with different constants.
      const VkDescriptorBufferInfo buffers[] = {{frame.draw_constants.handle, 0, sizeof(FixedFunctionConstants)},
                                                {frame.vertex_constants.handle, 0, sizeof(shader::VertexGlslUniforms)},
                                                {frame.pixel_constants.handle, 0, sizeof(shader::PixelGlslUniforms)}};
      std::array<VkWriteDescriptorSet, 3 + kTextureStages> writes{};
      for (uint32_t i = 0; i < writes.size(); ++i) {
        writes[i] = make_struct<VkWriteDescriptorSet>(VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET);
        writes[i].dstSet = set;
        // The three uniform buffers take bindings 1 to 3 and the stages follow, so stage 0 is
        // binding 4. The order has to agree with descriptor_layout_.
        writes[i].dstBinding = 1 + i;
        writes[i].descriptorCount = 1;
        if (i < 3) {
          writes[i].descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER_DYNAMIC;
          writes[i].pBufferInfo = &buffers[i];
        } else {
          writes[i].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
          writes[i].pImageInfo = &image_infos[i - 3];
        }
      }
      api_.vkUpdateDescriptorSets(device_, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
      frame.texture_sets.emplace(descriptor_key, set);
      recent_texture_set(frame, descriptor_key) = {descriptor_key, set};
      ++descriptor_creates_;
      peak_batch_descriptors_ = std::max(peak_batch_descriptors_, frame.texture_sets.size());
    }

    bool changed = set != frame.current_set || mask != frame.texture_mask;
    for (uint32_t stage = 0; stage < kTextureStages; ++stage) {
      const StageBinding& binding = stage_bindings_[stage];
      // The record is not part of the descriptor key, so its values can change while set and mask
      // stay the same. It must be compared before the next line overwrites the old one.
      changed = changed || std::memcmp(&binding.record, &frame.residency[stage], sizeof(SamplingResidency)) != 0;
      frame.residency[stage] = binding.record;
      // Skipping an equal pointer avoids needless reference count updates.
      if (frame.bound_images[stage] != binding.image) frame.bound_images[stage] = binding.image;
    }
    if (changed) ++texture_binding_generation_;
    frame.current_set = set;
    frame.texture_mask = mask;
    log_message(LogLevel::Trace, "Vulkan session=%llu texture descriptors: mask=0x%x frame_sets=%zu",
                ull(session_id_), mask, frame.texture_sets.size());
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu texture binding failed: %s", ull(session_id_), error.what());
    return false;
  }
}

// Creates an image, uploads its levels and leaves it ready for fragment shader reads. The levels
// come face by face, each face from its largest mip down. Refused input and failures alike return
// an empty pointer, so callers must test the result.
std::shared_ptr<ImageResource> PrimitiveRenderer::create_texture(uint32_t d3d_format, const ImagePixels* levels,
                                                                 size_t count, bool cube) {
  const uint32_t faces = cube ? 6 : 1;
  if (!recording_ || count == 0 || count > kMaxTextureLevels || levels == nullptr || !format_supported(d3d_format) ||
      count % faces != 0) {
    return {};
  }
  try {
    const VulkanTextureFormat* row = find_vulkan_texture_format(d3d_format);
    if (row == nullptr) return {};
    ImageDescription description;
    description.width = levels[0].width;
    description.height = levels[0].height;
    description.mip_levels = static_cast<uint32_t>(count / faces);
    description.samples = 1;
    description.usage =
        VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
    description.format = row->format;
    description.alpha_one = row->alpha_ignored != 0 ? 1 : 0;
    for (size_t i = 0; i < 4; ++i) description.swizzle[i] = row->mapping[i];
    description.cube = cube ? 1 : 0;
    // The 1 keeps the logarithm defined when both sides are zero.
    const uint32_t largest = std::max({description.width, description.height, 1u});
    // A full chain ends at 1x1. For 256x64 the larger side gives log2 = 8, so up to 9 levels are
    // accepted.
    if (description.mip_levels > 1 + static_cast<uint32_t>(std::floor(std::log2(largest))))
      throw std::runtime_error("Texture mip count exceeds dimensions");

    std::shared_ptr<ImageResource> image = create_image(description, true, nullptr);
    if (!image) return {};
    std::vector<TextureLevel> uploads(count);
    uint64_t bytes = 0;
    for (size_t j = 0; j < count; ++j) {
      // Splits the flat index into mip level and face. For a cube with 3 levels per face, index 7
      // is level 1 of face 2.
      uploads[j] = {static_cast<uint32_t>(j % description.mip_levels), static_cast<uint32_t>(j / description.mip_levels),
                    &levels[j]};
      bytes += levels[j].bytes.size();
    }
    if (!upload_texture_levels(image, uploads.data(), uploads.size())) return {};
    transition_image(image, 0, image->mip_levels, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, kFragmentStage,
                     kShaderRead);
    log_message(LogLevel::Debug,
                "Vulkan session=%llu texture upload: version=%llu size=%ux%u levels=%u format=%lu bytes=%u name=%s "
                "compressed=%d",
                ull(session_id_), ull(image->id), description.width, description.height, description.mip_levels,
                static_cast<unsigned long>(d3d_format), static_cast<unsigned>(bytes), row->name,
                row->block_width > 1 ? 1 : 0);
    return image;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan session=%llu texture upload failed: %s", ull(session_id_), error.what());
    return {};
  }
}

// Creates each image on first use and returns the cached one afterwards. The first request has to
// come while a frame is being recorded, because create_texture refuses otherwise. An empty result
// is not remembered as a failure, so the next call tries again.
std::shared_ptr<ImageResource> PrimitiveRenderer::fallback_image(bool black, bool cube, bool transparent) {
  // white, black, opaque cube, transparent 2D, transparent cube
  const size_t index = transparent ? (cube ? 4 : 3) : (cube ? 2 : (black ? 1 : 0));
  std::shared_ptr<ImageResource>& cached = fallback_images_[index];
  if (cached) return cached;
  const uint32_t rgb = black ? 0u : 0x00FFFFFFu;
  // The top byte is alpha. The default is 0xFFFFFFFF, opaque white, and the transparent variant of
  // white is 0x00FFFFFF.
  const uint32_t texel = rgb | (transparent ? 0u : 0xFF000000u);
  ImagePixels face{1, 1, 4, std::vector<uint8_t>(4)};
  std::memcpy(face.bytes.data(), &texel, sizeof(texel));
  const std::vector<ImagePixels> faces(cube ? 6 : 1, face);
  cached = create_texture(kD3dFormatA8R8G8B8, faces.data(), faces.size(), cube);
  return cached;
}

}  // namespace vorla::vk
