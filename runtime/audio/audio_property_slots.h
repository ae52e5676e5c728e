#pragma once
// The 3D and EAX property slots as functions over a buffer and its engine:
// what IDirectSound3DBuffer, IDirectSound3DListener and IKsPropertySet do
// behind their tables. Every accepted immediate change recomputes the mix of
// the sources it affects; deferred changes wait for commit_deferred_audio.

#include <windows.h>

#include <mutex>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/audio_engine.h"
#include "runtime/audio/audio_properties.h"

namespace vorla::audio {

inline constexpr uint32_t kApplyImmediate = 0;
inline constexpr uint32_t kApplyDeferred = 1;

// Applies deferred EAX and 3D settings of the engine and every buffer, then
// the reverb. Lock held.
void commit_deferred_audio(Engine& engine);

// Recomputes every buffer's mix at once. Lock held.
void update_every_source_mix(Engine& engine);

namespace detail {

// One setter of a record with a current and a pending copy: the change is
// validated against the pending copy (when one waits) and, when immediate,
// against the current one too, so that a later commit does not undo it.
template <class Record, class Change>
HRESULT set_record(Engine& engine, Record& current, Record& pending, bool& pending_flag, uint32_t apply,
                   bool (*valid)(const Record&), Change&& change, Buffer* recompute_only) {
  if (apply != kApplyImmediate && apply != kApplyDeferred) return E_INVALIDARG;
  std::lock_guard guard(engine.lock);
  Record first = pending_flag ? pending : current;
  change(first);
  if (!valid(first)) return E_INVALIDARG;
  if (apply == kApplyDeferred) {
    pending = first;
    pending_flag = true;
    return S_OK;
  }
  Record second = current;
  change(second);
  if (!valid(second)) return E_INVALIDARG;
  current = second;
  pending = first;
  if (recompute_only != nullptr) {
    update_source_mix(*recompute_only, XAUDIO2_COMMIT_NOW);
  } else {
    update_every_source_mix(engine);
  }
  return S_OK;
}

}  // namespace detail

// IDirectSound3DBuffer setters: `change` replaces the fields the slot sets.
// dwApply other than 0 or 1, or a result outside the record's ranges, gives
// E_INVALIDARG and changes nothing.
template <class Change>
HRESULT set_buffer_3d(Buffer& buffer, uint32_t apply, Change&& change) {
  return detail::set_record(*buffer.engine, buffer.params_3d, buffer.pending_params_3d, buffer.params_3d_pending,
                            apply, &valid_ds3d_buffer, change, &buffer);
}

// IDirectSound3DListener setters, through the buffer that hands the
// listener out.
template <class Change>
HRESULT set_listener_3d(Engine& engine, uint32_t apply, Change&& change) {
  return detail::set_record(engine, engine.listener, engine.pending_listener, engine.listener_pending, apply,
                            &valid_ds3d_listener, change, nullptr);
}

HRESULT set_all_buffer_3d(Buffer& buffer, const Ds3dBuffer* parameters, uint32_t apply);
HRESULT set_all_listener_3d(Engine& engine, const Ds3dListener* parameters, uint32_t apply);

// The current records, copied under the lock. GetAllParameters: a null out
// record or a size field other than 64 gives E_INVALIDARG.
Ds3dBuffer read_buffer_3d(Buffer& buffer);
Ds3dListener read_listener_3d(Engine& engine);
HRESULT get_all_buffer_3d(Buffer& buffer, Ds3dBuffer* out);
HRESULT get_all_listener_3d(Engine& engine, Ds3dListener* out);

// IKsPropertySet over the EAX 2.0 listener and buffer property sets.
HRESULT eax_query_support(const GUID& set, ULONG id, ULONG* support);
HRESULT eax_get(Buffer& buffer, const GUID& set, ULONG id, const void* instance, ULONG instance_size, void* data,
                ULONG size, ULONG* returned);
HRESULT eax_set(Buffer& buffer, const GUID& set, ULONG id, const void* instance, ULONG instance_size,
                const void* data, ULONG size);

// {0306A6A8-B224-11D2-99E5-0000E8D8C722} and {0306A6A7-...}.
extern const GUID kEaxListenerPropertySet;
extern const GUID kEaxBufferPropertySet;

}  // namespace vorla::audio
