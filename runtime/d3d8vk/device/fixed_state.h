#pragma once
// The fixed-function and binding state the Vulkan device stores between
// draws, in Direct3D 8 terms, with Direct3D 8's defaults. The setters only
// validate and store; draw preparation turns this into the renderer's
// constants, draw state and samplers.

#include <d3d8.h>

#include <array>
#include <bit>
#include <cstdint>
#include <map>
#include <utility>

#include "runtime/d3d8vk/device/fixed_state_rules.h"
#include "runtime/d3d8vk/resources/buffers.h"
#include "runtime/d3d8vk/resources/texture.h"
#include "runtime/vk/draw_types.h"

namespace vorla::vk {

// One internal reference on a resource (a binding, a state block entry):
// it keeps the object alive without keeping the device alive.
template <typename Resource>
class InternalRef {
 public:
  InternalRef() = default;
  explicit InternalRef(Resource* resource) : resource_(resource) {
    if (resource_ != nullptr) resource_->add_internal_ref();
  }
  InternalRef(const InternalRef& other) : InternalRef(other.resource_) {}
  InternalRef(InternalRef&& other) noexcept : resource_(std::exchange(other.resource_, nullptr)) {}
  InternalRef& operator=(InternalRef other) noexcept {
    std::swap(resource_, other.resource_);
    return *this;
  }
  ~InternalRef() {
    if (resource_ != nullptr) resource_->release_internal_ref();
  }

  // Takes the new reference before the old one goes, so that rebinding the
  // same object never lets it die in between.
  void reset(Resource* resource = nullptr) { *this = InternalRef(resource); }

  Resource* get() const { return resource_; }
  Resource* operator->() const { return resource_; }
  explicit operator bool() const { return resource_ != nullptr; }
  uint64_t id() const { return resource_ != nullptr ? resource_->id() : 0; }

 private:
  Resource* resource_ = nullptr;
};

using UndrawnValues = std::array<uint32_t, kUndrawnRenderStates.size()>;

// The defaults of kUndrawnRenderStates on a device whose adapter reports
// `max_point_size`: POINTSIZE_MAX starts there, as on Direct3D 8 devices
// (at the table's 64 when the adapter reports no size).
UndrawnValues undrawn_defaults(float max_point_size);

// Render states that only the fixed-function pipeline reads.
struct FixedRenderStates {
  uint32_t texture_factor = 0xFFFFFFFFu;
  uint32_t alpha_test_enable = 0;
  uint32_t alpha_ref = 0;
  uint32_t alpha_func = 8;  // ALWAYS
  uint32_t specular_enable = 0;
  uint32_t software_vertex_processing = 0;
  uint32_t clipping = 1;
  uint32_t patch_segments = std::bit_cast<uint32_t>(1.0f);
  uint32_t clip_plane_enable = 0;
  uint32_t shade_mode = 2;  // GOURAUD; PHONG draws as GOURAUD, as Direct3D 8 devices do
  // The states of kUndrawnRenderStates, in its order.
  UndrawnValues undrawn{};
};

// Fog; start, end and density as the bits of their floats.
struct FogStates {
  uint32_t enable = 0;
  uint32_t color = 0;
  uint32_t table_mode = 0;
  uint32_t vertex_mode = 0;
  uint32_t range_enable = 0;
  uint32_t start = std::bit_cast<uint32_t>(0.0f);
  uint32_t end = std::bit_cast<uint32_t>(1.0f);
  uint32_t density = std::bit_cast<uint32_t>(1.0f);
};

struct LightEntry {
  D3DLIGHT8 light;
  bool enabled;
};

// What a light index holds before its first SetLight: a white directional
// light shining along +z, disabled.
LightEntry default_light_entry();

struct LightingState {
  D3DMATERIAL8 material{};
  std::map<uint32_t, LightEntry> lights;
  uint32_t lighting = 1;
  uint32_t ambient = 0;
  uint32_t color_vertex = 1;
  uint32_t local_viewer = 1;
  uint32_t normalize_normals = 0;
  uint32_t diffuse_material_source = 1;   // COLOR1
  uint32_t specular_material_source = 2;  // COLOR2
  uint32_t ambient_material_source = 0;   // MATERIAL
  uint32_t emissive_material_source = 0;  // MATERIAL
};

using ClipPlane = std::array<float, 4>;

// A stage's states indexed by their D3DTEXTURESTAGESTATETYPE value.
using StageStateTable = std::array<std::array<uint32_t, kStageStateCount>, kTextureStages>;
StageStateTable default_stage_states();

struct StreamBinding {
  InternalRef<BufferResource> buffer;  // a vertex buffer of this device
  uint32_t stride = 0;
};

struct IndexBinding {
  InternalRef<BufferResource> buffer;  // an index buffer of this device
  uint32_t base_vertex_index = 0;
};

D3DMATRIX identity_matrix();

// The game's pointer of a texture the device binds.
inline IDirect3DBaseTexture8* texture_interface(TextureResource& texture) {
  return platform_interface(static_cast<Texture8*>(&texture));
}

// The 8 texture stage bindings: an internal reference on each bound texture
// and, beside it, the texture's own interface, which the render profile reads
// as a plain array. Every change goes through `bind`, so the two never
// disagree; an interface entry adds no reference and is valid while its
// texture stays bound.
class StageTextureBindings {
 public:
  const InternalRef<TextureResource>& operator[](uint32_t stage) const { return bound_[stage]; }
  void bind(uint32_t stage, InternalRef<TextureResource> texture) {
    interfaces_[stage] = texture ? texture_interface(*texture.get()) : nullptr;
    bound_[stage] = std::move(texture);
  }
  void bind(uint32_t stage, TextureResource* texture) { bind(stage, InternalRef<TextureResource>(texture)); }
  void clear() {
    for (uint32_t stage = 0; stage < kTextureStages; ++stage) bind(stage, nullptr);
  }
  // Stays at one address for the bindings' life.
  IDirect3DBaseTexture8* const* interfaces() const { return interfaces_.data(); }

 private:
  std::array<InternalRef<TextureResource>, kTextureStages> bound_;
  std::array<IDirect3DBaseTexture8*, kTextureStages> interfaces_{};
};

// The pipeline render states with Direct3D 8's defaults; the depth test is
// on when the device has an automatic depth surface.
DrawStateA default_draw_state(bool automatic_depth);

}  // namespace vorla::vk
