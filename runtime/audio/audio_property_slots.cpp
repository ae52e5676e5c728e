/*
 * Carries the game's property calls into the engine's state and back. An EAX write passes
 * eax_query_support, then the size and range checks, and lands in the live record or, with the
 * deferred bit, in a pending copy. commit_deferred_audio later moves pending records into the live
 * ones and refreshes the mixes and the reverb. engine.lock guards this state; the internal setters
 * rely on eax_set holding it.
 */
#include "runtime/audio/audio_property_slots.h"

#include <mmsystem.h>
#include <dsound.h>

#include <cstddef>
#include <cstring>

#include "runtime/core/log.h"

namespace vorla::audio {

// The two set ids differ only in their first field, so logging Data1 is enough to tell them apart.
const GUID kEaxListenerPropertySet = {0x0306a6a8, 0xb224, 0x11d2, {0x99, 0xe5, 0x00, 0x00, 0xe8, 0xd8, 0xc7, 0x22}};
const GUID kEaxBufferPropertySet = {0x0306a6a7, 0xb224, 0x11d2, {0x99, 0xe5, 0x00, 0x00, 0xe8, 0xd8, 0xc7, 0x22}};

namespace {

// The game hands DirectSound's own records to the slots; ours must match them.
static_assert(sizeof(DS3DBUFFER) == sizeof(Ds3dBuffer));
// Equal sizes would not reveal two swapped fields, so selected offsets are compared too.
static_assert(offsetof(DS3DBUFFER, vConeOrientation) == offsetof(Ds3dBuffer, cone_orientation));
static_assert(offsetof(DS3DBUFFER, lConeOutsideVolume) == offsetof(Ds3dBuffer, cone_outside_volume));
static_assert(offsetof(DS3DBUFFER, flMaxDistance) == offsetof(Ds3dBuffer, max_distance));
static_assert(offsetof(DS3DBUFFER, dwMode) == offsetof(Ds3dBuffer, mode));
static_assert(sizeof(DS3DLISTENER) == sizeof(Ds3dListener));
static_assert(offsetof(DS3DLISTENER, vOrientTop) == offsetof(Ds3dListener, top));
static_assert(offsetof(DS3DLISTENER, flDopplerFactor) == offsetof(Ds3dListener, doppler_factor));

constexpr HRESULT kSetNotFound = static_cast<HRESULT>(0x80070492);  // HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND)
// Combined with the property number: 0x80000001 is property 1, deferred.
constexpr ULONG kDeferredBit = 0x80000000u;
constexpr ULONG kSupportGet = 1;
constexpr ULONG kSupportSet = 2;
// Carries no data; setting it without the deferred bit commits whatever is pending.
constexpr ULONG kPropertyNone = 0;
constexpr ULONG kPropertyAll = 1;

enum class EaxSet { Listener, Buffer, Foreign };

EaxSet eax_set_of(const GUID& set) {
  if (IsEqualGUID(set, kEaxListenerPropertySet)) return EaxSet::Listener;
  if (IsEqualGUID(set, kEaxBufferPropertySet)) return EaxSet::Buffer;
  return EaxSet::Foreign;
}

// Answers with the buffer record's size for a foreign set as well, so callers must have ruled that
// out; eax_get and eax_set do so through eax_query_support.
ULONG record_size(EaxSet set) {
  return set == EaxSet::Listener ? sizeof(EaxListenerProperties) : sizeof(EaxBufferProperties);
}

HRESULT reject_payload(const GUID& set, ULONG id, ULONG size) {
  log_message(LogLevel::Error, "Audio: rejected invalid EAX payload guid=%08lx property=0x%08lx bytes=%lu",
              static_cast<unsigned long>(set.Data1), static_cast<unsigned long>(id),
              static_cast<unsigned long>(size));
  return E_INVALIDARG;
}

// Expects engine.lock to be held and `given` to be validated. A listener write also switches EAX
// on, at once or at the next commit.
HRESULT set_eax_listener(Engine& engine, bool deferred, const EaxListenerProperties& given, ULONG size) {
  const bool was_enabled = engine.eax_enabled;
  // Compared before the live record is overwritten below; afterwards the two would always be
  // equal.
  const bool changed = !same_bytes(engine.eax_listener, given);
  // Updated for immediate writes too. If an earlier deferred write is still flagged, the next
  // commit then copies these newer values and not the stale ones.
  engine.pending_eax_listener = given;
  if (deferred) {
    engine.eax_listener_pending = true;
  } else {
    engine.eax_listener = given;
  }
  if (!engine.eax_enabled && !engine.eax_enable_pending)
    log_message(LogLevel::Info, "Audio: game enabled EAX; listener ALLPARAMETERS accepted (%lu bytes, deferred=%d)",
                static_cast<unsigned long>(size), deferred ? 1 : 0);
  ++engine.property_updates;
  if (deferred) {
    engine.eax_enable_pending = true;
    return S_OK;
  }
  engine.eax_enabled = true;
  apply_reverb_parameters(engine);
  // Refreshing all sources is skipped when EAX was already on and the environment is byte-for-byte
  // the same.
  if (!was_enabled || changed) update_every_source_mix(engine);
  return S_OK;
}

// The first EAX write to a buffer also activates it. As with the listener, the pending copy
// follows immediate writes so that a later commit cannot bring back older values.
HRESULT set_eax_buffer(Buffer& buffer, bool deferred, const EaxBufferProperties& given) {
  Engine& engine = *buffer.engine;
  buffer.pending_eax = given;
  if (deferred) {
    buffer.eax_pending = true;
    buffer.eax_activation_pending = true;
    ++engine.property_updates;
    return S_OK;
  }
  buffer.eax = given;
  // wet_sources goes up once per activated buffer, so further writes to the same buffer must not
  // count it again.
  if (!buffer.eax_active) {
    buffer.eax_active = true;
    ++engine.wet_sources;
  }
  ++engine.property_updates;
  apply_reverb_parameters(engine);
  update_source_mix(buffer, XAUDIO2_COMMIT_NOW);
  return S_OK;
}

}  // namespace

// Walks engine.buffers without locking; set_eax_listener reaches it with the lock already held by
// eax_set.
void update_every_source_mix(Engine& engine) {
  for (Buffer* buffer : engine.buffers) update_source_mix(*buffer, XAUDIO2_COMMIT_NOW);
}

// eax_set calls this while holding engine.lock, so that lock must allow the same thread to take it
// again.
void commit_deferred_audio(Engine& engine) {
  std::lock_guard guard(engine.lock);
  if (engine.eax_enable_pending) {
    engine.eax_enabled = true;
    engine.eax_enable_pending = false;
  }
  if (engine.eax_listener_pending) {
    engine.eax_listener = engine.pending_eax_listener;
    engine.eax_listener_pending = false;
  }
  if (engine.listener_pending) {
    engine.listener = engine.pending_listener;
    engine.listener_pending = false;
  }
  // Listener and enable state are already live here, so the mixes are recomputed against the new
  // settings. Buffers with nothing pending are refreshed too, because the listener may have
  // changed.
  for (Buffer* buffer : engine.buffers) {
    if (buffer->eax_activation_pending) {
      // A buffer may have been activated by an immediate write after the deferred one, so it is
      // counted only if still inactive.
      if (!buffer->eax_active) ++engine.wet_sources;
      buffer->eax_active = true;
      buffer->eax_activation_pending = false;
    }
    if (buffer->eax_pending) {
      buffer->eax = buffer->pending_eax;
      buffer->eax_pending = false;
    }
    if (buffer->params_3d_pending) {
      buffer->params_3d = buffer->pending_params_3d;
      buffer->params_3d_pending = false;
    }
    update_source_mix(*buffer, XAUDIO2_COMMIT_NOW);
  }
  // Comes after the loop, when wet_sources and the listener record have their final values.
  apply_reverb_parameters(engine);
}

// Replaces the whole record, size field included, through the same path as a change to a single
// field.
HRESULT set_all_buffer_3d(Buffer& buffer, const Ds3dBuffer* parameters, uint32_t apply) {
  if (parameters == nullptr) return E_INVALIDARG;
  return set_buffer_3d(buffer, apply, [parameters](Ds3dBuffer& record) { record = *parameters; });
}

HRESULT set_all_listener_3d(Engine& engine, const Ds3dListener* parameters, uint32_t apply) {
  if (parameters == nullptr) return E_INVALIDARG;
  return set_listener_3d(engine, apply, [parameters](Ds3dListener& record) { record = *parameters; });
}

// Returns a copy made under the lock, so a concurrent write cannot leave it half old and half new.
// Pending values are not visible here.
Ds3dBuffer read_buffer_3d(Buffer& buffer) {
  std::lock_guard guard(buffer.engine->lock);
  return buffer.params_3d;
}

Ds3dListener read_listener_3d(Engine& engine) {
  std::lock_guard guard(engine.lock);
  return engine.listener;
}

// The caller must set out->size to 64 beforehand; any other value is refused and nothing is
// written.
HRESULT get_all_buffer_3d(Buffer& buffer, Ds3dBuffer* out) {
  if (out == nullptr || out->size != sizeof(Ds3dBuffer)) return E_INVALIDARG;
  *out = read_buffer_3d(buffer);
  return S_OK;
}

HRESULT get_all_listener_3d(Engine& engine, Ds3dListener* out) {
  if (out == nullptr || out->size != sizeof(Ds3dListener)) return E_INVALIDARG;
  *out = read_listener_3d(engine);
  return S_OK;
}

// The deferred bit is ignored when judging support, so 0x80000001 is answered like 1. Property 0
// can be set but not read.
HRESULT eax_query_support(const GUID& set, ULONG id, ULONG* support) {
  if (support == nullptr) return E_POINTER;
  *support = 0;
  if (eax_set_of(set) == EaxSet::Foreign) return kSetNotFound;
  const ULONG property = id & ~kDeferredBit;
  if (property > kPropertyAll) return kNotFound;
  *support = property == kPropertyNone ? kSupportSet : kSupportGet | kSupportSet;
  return S_OK;
}

HRESULT eax_get(Buffer& buffer, const GUID& set, ULONG id, const void* /*instance*/, ULONG instance_size, void* data,
                ULONG size, ULONG* returned) {
  if (returned != nullptr) *returned = 0;
  if (instance_size != 0) return E_INVALIDARG;
  ULONG support = 0;
  const HRESULT hr = eax_query_support(set, id, &support);
  if (FAILED(hr)) return hr;
  if ((support & kSupportGet) == 0) return kNotFound;
  const EaxSet which = eax_set_of(set);
  const ULONG bytes = record_size(which);
  // A larger buffer is accepted here and `returned` tells how much was filled, whereas eax_set
  // demands the exact size.
  if (data == nullptr || size < bytes) return E_INVALIDARG;
  std::lock_guard guard(buffer.engine->lock);
  // Reads the live record, so a deferred write shows up only after it has been committed.
  if (which == EaxSet::Listener) {
    std::memcpy(data, &buffer.engine->eax_listener, bytes);
  } else {
    std::memcpy(data, &buffer.eax, bytes);
  }
  if (returned != nullptr) *returned = bytes;
  return S_OK;
}

// Listener properties also arrive through a buffer and reach the shared engine record by way of
// buffer.engine.
HRESULT eax_set(Buffer& buffer, const GUID& set, ULONG id, const void* /*instance*/, ULONG instance_size,
                const void* data, ULONG size) {
  if (instance_size != 0) return E_INVALIDARG;
  ULONG support = 0;
  const HRESULT hr = eax_query_support(set, id, &support);
  if (FAILED(hr)) {
    log_message(LogLevel::Debug, "Audio: unsupported EAX set guid=%08lx property=0x%08lx bytes=%lu",
                static_cast<unsigned long>(set.Data1), static_cast<unsigned long>(id),
                static_cast<unsigned long>(size));
    return hr;
  }
  Engine& engine = *buffer.engine;
  std::lock_guard guard(engine.lock);
  const bool deferred = (id & kDeferredBit) != 0;
  const ULONG property = id & ~kDeferredBit;
  if (property == kPropertyNone) {
    // How the game commits its deferred EAX and 3D settings.
    if (size != 0) return E_INVALIDARG;
    // With the deferred bit this is a successful call that does nothing, and pending settings stay
    // pending.
    if (!deferred) commit_deferred_audio(engine);
    return S_OK;
  }
  const EaxSet which = eax_set_of(set);
  if (data == nullptr || size != record_size(which)) return reject_payload(set, id, size);
  if (which == EaxSet::Listener) {
    EaxListenerProperties given;
    // The checks run on a private copy, and that same copy is stored. Copying bytes also avoids
    // relying on the alignment of the caller's pointer.
    std::memcpy(&given, data, sizeof(given));
    if (!valid_eax_listener_properties(given)) return reject_payload(set, id, size);
    return set_eax_listener(engine, deferred, given, size);
  }
  EaxBufferProperties given;
  std::memcpy(&given, data, sizeof(given));
  if (!valid_eax_buffer_properties(given)) return reject_payload(set, id, size);
  return set_eax_buffer(buffer, deferred, given);
}

}  // namespace vorla::audio
