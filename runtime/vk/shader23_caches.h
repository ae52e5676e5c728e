#pragma once
// What lets repeated shader model 2/3 draws cost nothing new: the key and
// the renderer-wide cache of pipelines (least recently used evicted at its
// capacity), the per-frame descriptor set key, and the per-frame record of
// the last uniform block of each stage that decides whether a block can be
// reused without a new range.

#include <array>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include "runtime/vk/draw_types.h"
#include "runtime/vk/image_resource.h"

namespace vorla::vk {

inline constexpr size_t kPipeline23CacheCapacity = 2048;
inline constexpr uint32_t kShader23UniformBlockBytes = 5104;

// Direct3D values the key normalises to.
inline constexpr uint32_t kBlendZero = 1;
inline constexpr uint32_t kBlendOne = 2;
inline constexpr uint32_t kBlendOperationAdd = 1;
inline constexpr uint32_t kStencilKeep = 1;
inline constexpr uint32_t kCompareAlways = 8;

// Everything a shader model 2/3 pipeline is made from. Compared member by
// member, so padding never enters the order.
struct Pipeline23Key {
  uint32_t stream0_stride = 0;  // 0 when binding 0 is not used
  uint32_t primitive_type = 0;
  // The pipeline part of the draw state; blend and stencil operations that
  // are switched off are normalised so that they do not split the cache.
  std::array<uint8_t, kDrawStatePipelineBytes> draw_state{};
  uint64_t program_id = 0;
  uint32_t vertex_input_mask = 0;
  std::array<uint32_t, 16> binding_strides{};  // bindings 1-15 that the draw uses
  uint64_t input_id = 0;
  uint32_t alpha_comparison = 0;  // specialisation: 0 when the test is off or always passes
  uint32_t fog = 0;               // specialisation: (mode & 3) + 1, bit 8 without the fog flag; 0 off
  RenderPassKey attachments;
  uint32_t color_flag = 0;

  auto operator<=>(const Pipeline23Key&) const = default;
};

// The draw state as it enters the key.
DrawStateA pipeline23_draw_state(const DrawStateA& state);
// The alpha-test comparison specialisation: the comparison when alpha
// testing is on and can fail, else 0.
uint32_t pipeline23_alpha_comparison(const DrawStateA& state);
// The fog specialisation for a pixel stage that takes fog.
uint32_t pipeline23_fog(const DrawStateA& state, bool pixel_takes_fog);

struct Pipeline23Inputs {
  std::array<uint32_t, 16> strides{};  // per binding
  uint32_t binding_mask = 0;              // bindings the draw uses
  uint32_t primitive_type = 0;
  const DrawStateA* state = nullptr;
  uint64_t program_id = 0;
  uint32_t vertex_input_mask = 0;
  uint64_t input_id = 0;
  bool pixel_takes_fog = false;
  RenderPassKey attachments;
  uint32_t color_flag = 0;
};
Pipeline23Key make_pipeline23_key(const Pipeline23Inputs& inputs);

// A Vulkan pipeline of the shader model 2/3 path as the cache holds it. Its
// owner's deleter destroys the pipeline.
struct Pipeline23 {
  VkPipeline handle = VK_NULL_HANDLE;
  uint64_t retained_frame = 0;
  uint64_t last_use = 0;
  std::shared_ptr<void> keep_alive;  // the program, for programs with their own layouts or overrides
};

struct Pipeline23CacheTotals {
  uint64_t hits = 0;
  uint64_t misses = 0;
  uint64_t evictions = 0;
  size_t peak = 0;
};

// What the shader model 2/3 draws of a renderer have done since it was made.
struct Shader23DrawStatistics {
  uint64_t draws = 0;
  uint64_t inline_draws = 0;   // vertices given with the draw
  uint64_t bytes_uploaded = 0; // uniform blocks and inline vertices and indices
  uint64_t uniform_reuses = 0;
  uint64_t descriptor_hits = 0;
  uint64_t descriptor_misses = 0;
  uint64_t rollovers = 0;      // frame slots submitted early because they were full
  size_t largest_descriptor_cache = 0;  // sets of one kind in one frame slot
  Pipeline23CacheTotals pipelines;
};

// Pipelines by key, at most `capacity` of them. A lookup that hits moves
// the pipeline's last use; an insertion into a full cache first drops the
// pipeline used least recently (frames that retained it keep it alive).
class Pipeline23Cache {
 public:
  explicit Pipeline23Cache(size_t capacity = kPipeline23CacheCapacity) : capacity_(capacity) {}

  std::shared_ptr<Pipeline23> find(const Pipeline23Key& key, uint64_t use_serial);
  void insert(const Pipeline23Key& key, std::shared_ptr<Pipeline23> pipeline, uint64_t use_serial);
  void clear() { pipelines_.clear(); }

  size_t size() const { return pipelines_.size(); }
  size_t capacity() const { return capacity_; }
  bool contains(const Pipeline23Key& key) const { return pipelines_.count(key) != 0; }
  // Without counting a use.
  const Pipeline23* peek(const Pipeline23Key& key) const {
    const auto found = pipelines_.find(key);
    return found != pipelines_.end() ? found->second.get() : nullptr;
  }
  const Pipeline23CacheTotals& totals() const { return totals_; }

 private:
  size_t capacity_;
  std::map<Pipeline23Key, std::shared_ptr<Pipeline23>> pipelines_;
  Pipeline23CacheTotals totals_;
};

// The per-frame descriptor set key: for each of the 20 slots the image and
// sampler identities the program samples (zero otherwise), then the
// program's mixed-sign mask.
struct Shader23DescriptorKey {
  std::array<std::array<uint64_t, 2>, 21> entries{};

  auto operator<=>(const Shader23DescriptorKey&) const = default;
};
static_assert(sizeof(Shader23DescriptorKey) == 21 * 16);

// The last uniform block written for one stage in a frame slot.
struct Shader23UniformRecord {
  bool valid = false;
  uint32_t offset = 0;
  uint32_t size = 0;
  uint64_t texture_revision = 0;
  uint32_t residency_mask = 0;
  uint64_t constant_version = 0;
  std::array<uint8_t, kShader23UniformBlockBytes> shadow{};
};

struct Shader23UniformBlock {
  std::span<const uint8_t> bytes;  // at most kShader23UniformBlockBytes
  uint64_t texture_revision = 0;
  uint32_t residency_mask = 0;
  uint64_t constant_version = 0;  // 0: no version, compare the bytes
};

// Whether `block` can use the range of the last one: same size, texture set
// revision and residency mask, and either one nonzero constant version on
// both (the bytes are then not compared) or equal bytes.
bool shader23_uniform_reusable(const Shader23UniformRecord& last, const Shader23UniformBlock& block);
// Remembers `block` as written at `offset`.
void remember_shader23_uniform(Shader23UniformRecord& last, const Shader23UniformBlock& block, uint32_t offset);

}  // namespace vorla::vk
