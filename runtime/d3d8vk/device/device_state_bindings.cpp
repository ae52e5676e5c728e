// The device's lights and its stream, index and texture bindings. A binding
// holds one internal reference on its resource, so that a buffer or texture
// the game has released stays usable while it is bound.

#include <windows.h>

#include <cmath>
#include <new>

#include "runtime/core/log.h"
#include "runtime/d3d8vk/device/device_values.h"
#include "runtime/d3d8vk/device/device_state_recording.h"
#include "runtime/d3d8vk/device/primitive_device_object.h"

namespace vorla::vk {
namespace {

using namespace device_values;

// The largest value of a signed 32-bit integer, so an accepted base vertex also fits a signed
// index offset.
constexpr uint32_t kLargestBaseVertexIndex = 0x7FFFFFFFu;
// The float nearest to pi. A cone angle that a program computed as pi in single precision compares
// equal to it and is accepted.
constexpr float kPi = 3.1415927f;

// Finiteness is tested as well as the sign because positive infinity would pass the comparison
// alone.
bool finite_not_negative(float v) { return finite(v) && v >= 0.0f; }

// Only the fields that the light's type uses are checked. Programs often leave the others unset,
// and garbage there must not cause a refusal: a directional light may carry a NaN range, a point
// light a NaN direction.
bool light_valid(const D3DLIGHT8& l) {
  // The type comes first because the later tests choose their fields by it. The three types are
  // numbered in a row, so two comparisons cover them.
  if (l.Type < D3DLIGHT_POINT || l.Type > D3DLIGHT_DIRECTIONAL) return false;
  if (!finite(l.Diffuse) || !finite(l.Specular) || !finite(l.Ambient)) return false;
  // Spot and directional lights need a direction. It has to be finite, but it is not required to
  // have unit length.
  if (l.Type != D3DLIGHT_POINT && !finite(l.Direction)) return false;
  if (l.Type != D3DLIGHT_DIRECTIONAL &&
      (!finite(l.Position) || !finite_not_negative(l.Range) || !finite_not_negative(l.Attenuation0) ||
       !finite_not_negative(l.Attenuation1) || !finite_not_negative(l.Attenuation2))) {
    return false;
  }
  // The cone angles must satisfy 0 <= Theta <= Phi <= pi: Theta 0.5 with Phi 1.0 passes, the two
  // swapped fail. The falloff need only be finite and may be negative.
  if (l.Type == D3DLIGHT_SPOT &&
      (!finite(l.Theta) || !finite(l.Phi) || !finite(l.Falloff) || l.Theta < 0.0f || l.Theta > l.Phi ||
       l.Phi > kPi)) {
    return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lights

LightEntry& PrimitiveDevice::light_entry(uint32_t index) {
  // Finds the entry or creates it with the default light; an entry that exists keeps its
  // definition and its enabled flag. Creating one can throw std::bad_alloc, which both callers
  // turn into E_OUTOFMEMORY because an exception must not leave a COM method.
  return lighting_.lights.try_emplace(index, default_light_entry()).first->second;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetLight(DWORD index, const D3DLIGHT8* light) {
  if (light == nullptr || !light_valid(*light)) {
    log_message(LogLevel::Error, "Vulkan light rejected: id=%lu invalid definition", index);
    return D3DERR_INVALIDCALL;
  }
  // The entry exists on the device also while recording, so that every
  // light a block names is there when the block is applied or captured.
  LightEntry* entry = nullptr;
  try {
    entry = &light_entry(index);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan light allocation failed: id=%lu", index);
    return E_OUTOFMEMORY;
  }
  // Only the record receives the new definition. If the light was new, the device now has a
  // default entry for it, so GetLight succeeds for this index even before the block is applied.
  if (recording_active_) {
    return record_state("light", index, [&](StateBlockRecord& r) { r.lights[index] = *light; });
  }
  // The enabled flag beside the definition is not touched: redefining a lit light leaves it lit,
  // and defining a new one does not switch it on.
  entry->light = *light;
  constants_dirty_ = true;
  log_message(LogLevel::Debug,
              "Vulkan light set: id=%lu type=%lu range=%g position=%g,%g,%g direction=%g,%g,%g", index,
              static_cast<unsigned long>(light->Type), light->Range, light->Position.x, light->Position.y,
              light->Position.z, light->Direction.x, light->Direction.y, light->Direction.z);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetLight(DWORD index, D3DLIGHT8* light) {
  if (light == nullptr) return D3DERR_INVALIDCALL;
  const auto found = lighting_.lights.find(index);
  // An index that neither SetLight nor LightEnable has named is an error; no entry is created by
  // asking.
  if (found == lighting_.lights.end()) return D3DERR_INVALIDCALL;
  *light = found->second.light;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::LightEnable(DWORD index, WINBOOL enable) {
  LightEntry* entry = nullptr;
  try {
    // Enabling an index that was never defined is allowed and lights the default light. Disabling
    // one creates its entry as well.
    entry = &light_entry(index);
  } catch (const std::bad_alloc&) {
    log_message(LogLevel::Error, "Vulkan light enable allocation failed: id=%lu", index);
    return E_OUTOFMEMORY;
  }
  if (recording_active_) {
    return record_state("light-enable", index, [&](StateBlockRecord& r) { r.light_enables[index] = enable != 0; });
  }
  // Nonzero values other than TRUE count as enabled too, so the argument is compared with 0 and
  // reduced to a bool.
  entry->enabled = enable != 0;
  constants_dirty_ = true;
  log_message(LogLevel::Trace, "Vulkan light enable: id=%lu enabled=%d", index, entry->enabled ? 1 : 0);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetLightEnable(DWORD index, WINBOOL* enable) {
  if (enable == nullptr) return D3DERR_INVALIDCALL;
  const auto found = lighting_.lights.find(index);
  if (found == lighting_.lights.end()) return D3DERR_INVALIDCALL;
  // Direct3D 8 answers 128, not TRUE, for an enabled light; games compare.
  *enable = found->second.enabled ? 128 : 0;
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// Streams and indices

BufferResource* PrimitiveDevice::own_vertex_buffer(IDirect3DVertexBuffer8* buffer, const StreamBinding& bound) {
  // Rebinding what is bound needs no look-up.
  if (bound.buffer && vertex_buffer_interface(*bound.buffer.get()) == buffer) return bound.buffer.get();
  // The slow path searches the registry for the interface on behalf of this device.
  // SetStreamSource treats a null result as a foreign buffer and refuses it.
  return find_vertex_buffer(bridge_->registry(), this, buffer);
}

BufferResource* PrimitiveDevice::own_index_buffer(IDirect3DIndexBuffer8* buffer) {
  // The same shortcut as for vertex buffers: the interface already bound is recognised by its
  // pointer, and others go through the registry.
  if (indices_.buffer && index_buffer_interface(*indices_.buffer.get()) == buffer) return indices_.buffer.get();
  return find_index_buffer(bridge_->registry(), this, buffer);
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetStreamSource(UINT stream, IDirect3DVertexBuffer8* buffer, UINT stride) {
  BufferResource* resource = nullptr;
  // The stream number is tested here as well as below because the argument streams_[stream] would
  // otherwise be read out of bounds.
  if (stream < kStreamCount && buffer != nullptr) resource = own_vertex_buffer(buffer, streams_[stream]);
  // A null buffer is a valid request to unbind, so a missing resource is an error only when a
  // buffer was given. The stride limit itself is allowed, and it is checked for an unbind too,
  // although that call then ignores the stride.
  if (stream >= kStreamCount || stride > kLargestStreamStride || (buffer != nullptr && resource == nullptr)) {
    log_message(LogLevel::Error, "Vulkan stream binding rejected: stream=%u stride=%u foreign=%d", stream, stride,
                buffer != nullptr && resource == nullptr ? 1 : 0);
    return D3DERR_INVALIDCALL;
  }
  // Unbinding keeps the stream's stride, as Direct3D 8 does: a program that
  // reads the stream back gets the stride it last bound.
  if (resource == nullptr) stride = streams_[stream].stride;
  if (recording_active_) {
    // The record takes its own reference, so the buffer outlives its release by the game for as
    // long as the block does. The final true marks the stream as part of the block; with a null
    // buffer it records an unbind, which differs from a stream the block does not name.
    return record_state("stream", stream, [&](StateBlockRecord& r) {
      r.streams[stream] = StateBlockStream{InternalRef<BufferResource>(resource), stride, true};
    });
  }
  // Neither dirty flag is raised for a stream, in contrast to the state setters above.
  streams_[stream].buffer.reset(resource);
  streams_[stream].stride = stride;
  log_message(LogLevel::Trace, "Vulkan stream binding: stream=%u vb=%llu stride=%u", stream,
              ull(streams_[stream].buffer.id()), stride);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetStreamSource(UINT stream, IDirect3DVertexBuffer8** buffer,
                                                           UINT* stride) {
  // The output is cleared before the checks, so a caller that ignores the error finds null and not
  // a stale pointer.
  if (buffer != nullptr) *buffer = nullptr;
  if (buffer == nullptr || stride == nullptr || stream >= kStreamCount) return D3DERR_INVALIDCALL;
  const StreamBinding& bound = streams_[stream];
  // The reference is taken on our own object, not through the interface's
  // table, which the program may have written over.
  if (bound.buffer) {
    *buffer = vertex_buffer_interface(*bound.buffer.get());
    // The public reference belongs to the caller, who must release it. An empty stream succeeds
    // with a null buffer and the stride it last had.
    bound.buffer->add_public_ref();
  }
  *stride = bound.stride;
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetIndices(IDirect3DIndexBuffer8* buffer, UINT base_vertex) {
  BufferResource* resource = buffer != nullptr ? own_index_buffer(buffer) : nullptr;
  // The base vertex is checked even when the buffer is null, since it is stored with the empty
  // binding and GetIndices returns it.
  if (base_vertex > kLargestBaseVertexIndex || (buffer != nullptr && resource == nullptr)) {
    log_message(LogLevel::Error, "Vulkan index binding rejected: base=%u foreign=%d", base_vertex,
                buffer != nullptr && resource == nullptr ? 1 : 0);
    return D3DERR_INVALIDCALL;
  }
  if (recording_active_) {
    // Buffer and base vertex are recorded together, so applying the block replaces both and cannot
    // pair a new buffer with an old base.
    return record_state("indices", base_vertex, [&](StateBlockRecord& r) {
      r.indices = StateBlockIndices{InternalRef<BufferResource>(resource), base_vertex, true};
    });
  }
  indices_.buffer.reset(resource);
  indices_.base_vertex_index = base_vertex;
  log_message(LogLevel::Trace, "Vulkan index binding: ib=%llu base=%u", ull(indices_.buffer.id()), base_vertex);
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetIndices(IDirect3DIndexBuffer8** buffer, UINT* base_vertex) {
  if (buffer != nullptr) *buffer = nullptr;
  if (buffer == nullptr || base_vertex == nullptr) return D3DERR_INVALIDCALL;
  if (indices_.buffer) {
    *buffer = index_buffer_interface(*indices_.buffer.get());
    // As in GetStreamSource, the reference is counted on the object itself and passes to the
    // caller.
    indices_.buffer->add_public_ref();
  }
  *base_vertex = indices_.base_vertex_index;
  return D3D_OK;
}

// ---------------------------------------------------------------------------
// Textures

HRESULT STDMETHODCALLTYPE PrimitiveDevice::SetTexture(DWORD stage, IDirect3DBaseTexture8* texture) {
  TextureResource* resource = nullptr;
  // Both conditions guard the look-up: an invalid stage must not index textures_, and a null
  // texture means unbind and needs no search.
  if (stage < kTextureStages && texture != nullptr) {
    const InternalRef<TextureResource>& bound = textures_[stage];
    resource = bound && texture_interface(*bound.get()) == texture
                   ? bound.get()
                   : find_texture(bridge_->registry(), this, texture);
  }
  if (stage >= kTextureStages || (texture != nullptr && resource == nullptr)) {
    log_message(LogLevel::Error, "Vulkan texture binding rejected: stage=%lu foreign_or_unsupported=%d", stage,
                texture != nullptr ? 1 : 0);
    return D3DERR_INVALIDCALL;
  }
  // A recorded binding leaves the dirty flags alone, since the device's own textures have not
  // changed; ApplyStateBlock raises them later.
  if (recording_active_) {
    return record_state("texture", stage, [&](StateBlockRecord& r) {
      r.textures[stage] = StateBlockTexture{InternalRef<TextureResource>(resource), true};
    });
  }
  // The constants and the stages sampled follow only from whether a stage
  // has a texture, not from which: another texture shows as another image
  // at the next draw.
  if (static_cast<bool>(textures_[stage]) != (resource != nullptr)) {
    // Going from no texture to A, or from A to none, raises both flags; going from A to B raises
    // neither.
    constants_dirty_ = true;
    sampling_dirty_ = true;
  }
  // The texture is set through bind and not by assigning to the stage, as ApplyStateBlock does
  // too; keep to that when adding another writer.
  textures_.bind(stage, resource);
  log_message(LogLevel::Trace, "Vulkan texture binding: stage=%lu id=%llu", stage, ull(textures_[stage].id()));
  return D3D_OK;
}

HRESULT STDMETHODCALLTYPE PrimitiveDevice::GetTexture(DWORD stage, IDirect3DBaseTexture8** out) {
  if (out == nullptr) return D3DERR_INVALIDCALL;
  *out = nullptr;
  if (stage >= kTextureStages) return D3DERR_INVALIDCALL;
  const InternalRef<TextureResource>& bound = textures_[stage];
  // An empty stage is no error: the caller gets D3D_OK and the null already written.
  if (bound) {
    *out = texture_interface(*bound.get());
    bound->add_public_ref();
  }
  return D3D_OK;
}

}  // namespace vorla::vk
