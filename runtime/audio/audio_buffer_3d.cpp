// The 3D and property-set tables of a buffer and the listener of a primary
// 3D buffer: thin slots over the property functions, which validate, defer
// and commit.

#include <mutex>

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/audio_property_slots.h"

namespace vorla::audio {
namespace {

// The parameter blocks hold Vector3 while the interfaces speak D3DVECTOR, so these two helpers
// convert in each direction. The inner braces in d3d initialise each component on its own, which
// works whether a header declares it as a plain float or as a union.
Vector3 vec(D3DVALUE x, D3DVALUE y, D3DVALUE z) { return {x, y, z}; }
D3DVECTOR d3d(const Vector3& v) { return {{v.x}, {v.y}, {v.z}}; }

}  // namespace

// The cast relies on Ds3dBuffer having the same layout as the platform's DS3DBUFFER. Unlike the
// single-value getters below, this one passes the pointer on without a null check of its own.
HRESULT Buffer::GetAllParameters(LPDS3DBUFFER out) {
  return get_all_buffer_3d(*this, reinterpret_cast<Ds3dBuffer*>(out));
}

HRESULT Buffer::GetConeAngles(LPDWORD inside, LPDWORD outside) {
  // Both pointers are checked before either is written, so a failed call leaves the caller's
  // values untouched.
  if (inside == nullptr || outside == nullptr) return E_INVALIDARG;
  // One copy serves both outputs. With two reads, a setter running in between could pair an old
  // inside angle with a new outside one.
  const Ds3dBuffer p = read_buffer_3d(*this);
  *inside = p.inside_cone_angle;
  *outside = p.outside_cone_angle;
  return S_OK;
}

HRESULT Buffer::GetConeOrientation(D3DVECTOR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = d3d(read_buffer_3d(*this).cone_orientation);
  return S_OK;
}

HRESULT Buffer::GetConeOutsideVolume(LPLONG out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_buffer_3d(*this).cone_outside_volume;
  return S_OK;
}

HRESULT Buffer::GetMaxDistance(D3DVALUE* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_buffer_3d(*this).max_distance;
  return S_OK;
}

HRESULT Buffer::GetMinDistance(D3DVALUE* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_buffer_3d(*this).min_distance;
  return S_OK;
}

HRESULT Buffer::GetMode(LPDWORD out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_buffer_3d(*this).mode;
  return S_OK;
}

HRESULT Buffer::GetPosition(D3DVECTOR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = d3d(read_buffer_3d(*this).position);
  return S_OK;
}

HRESULT Buffer::GetVelocity(D3DVECTOR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = d3d(read_buffer_3d(*this).velocity);
  return S_OK;
}

// Replaces the whole block in one step, so related values such as the two distances change
// together. The cast needs the same matching layout as in GetAllParameters.
HRESULT Buffer::SetAllParameters(LPCDS3DBUFFER parameters, DWORD apply) {
  return set_all_buffer_3d(*this, reinterpret_cast<const Ds3dBuffer*>(parameters), apply);
}

// The setters pass set_buffer_3d a small edit that touches only their own fields. The edit
// captures the arguments by reference, so it has to run before set_buffer_3d returns; it must not
// be stored for later. Both angles go in one edit because two would pass through a mixed pair:
// from 30/60 to 90/120, the first step would leave 90/60.
HRESULT Buffer::SetConeAngles(DWORD inside, DWORD outside, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) {
    p.inside_cone_angle = inside;
    p.outside_cone_angle = outside;
  });
}

HRESULT Buffer::SetConeOrientation(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.cone_orientation = vec(x, y, z); });
}

HRESULT Buffer::SetConeOutsideVolume(LONG value, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.cone_outside_volume = value; });
}

// Maximum and minimum distance are separate edits, so the order of calls decides the state in
// between: going from 1..10 to 20..50, setting the minimum first gives 20..10 for a moment.
HRESULT Buffer::SetMaxDistance(D3DVALUE distance, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.max_distance = distance; });
}

HRESULT Buffer::SetMinDistance(D3DVALUE distance, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.min_distance = distance; });
}

HRESULT Buffer::SetMode(DWORD mode, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.mode = mode; });
}

HRESULT Buffer::SetPosition(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.position = vec(x, y, z); });
}

HRESULT Buffer::SetVelocity(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) {
  return set_buffer_3d(*this, apply, [&](Ds3dBuffer& p) { p.velocity = vec(x, y, z); });
}

HRESULT Buffer::Get(REFGUID set, ULONG id, LPVOID instance, ULONG instance_size, LPVOID data, ULONG size,
                    PULONG returned) {
  return eax_get(*this, set, id, instance, instance_size, data, size, returned);
}

HRESULT Buffer::Set(REFGUID set, ULONG id, LPVOID instance, ULONG instance_size, LPVOID data, ULONG size) {
  return eax_set(*this, set, id, instance, instance_size, data, size);
}

// Only the set, the id and the output go through, so the answer cannot depend on this buffer's
// state.
HRESULT Buffer::QuerySupport(REFGUID set, ULONG id, PULONG support) { return eax_query_support(set, id, support); }

// The listener is a member of the buffer and has no count of its own. A reference held on either
// keeps both alive: if the game holds one of each and releases the buffer's, the count drops from
// 2 to 1 and the listener stays usable. The last Release through the listener frees the buffer,
// and this object with it.
HRESULT Listener::QueryInterface(REFIID iid, void** out) { return owner.QueryInterface(iid, out); }
ULONG Listener::AddRef() { return owner.AddRef(); }
ULONG Listener::Release() { return owner.Release(); }

// Listener values live in the engine, not in this object, so every getter and setter here goes
// through owner.engine.
HRESULT Listener::GetAllParameters(LPDS3DLISTENER out) {
  return get_all_listener_3d(*owner.engine, reinterpret_cast<Ds3dListener*>(out));
}

HRESULT Listener::GetDistanceFactor(D3DVALUE* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_listener_3d(*owner.engine).distance_factor;
  return S_OK;
}

HRESULT Listener::GetDopplerFactor(D3DVALUE* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_listener_3d(*owner.engine).doppler_factor;
  return S_OK;
}

HRESULT Listener::GetOrientation(D3DVECTOR* front, D3DVECTOR* top) {
  if (front == nullptr || top == nullptr) return E_INVALIDARG;
  const Ds3dListener l = read_listener_3d(*owner.engine);
  *front = d3d(l.front);
  *top = d3d(l.top);
  return S_OK;
}

HRESULT Listener::GetPosition(D3DVECTOR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = d3d(read_listener_3d(*owner.engine).position);
  return S_OK;
}

HRESULT Listener::GetRolloffFactor(D3DVALUE* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = read_listener_3d(*owner.engine).rolloff_factor;
  return S_OK;
}

HRESULT Listener::GetVelocity(D3DVECTOR* out) {
  if (out == nullptr) return E_INVALIDARG;
  *out = d3d(read_listener_3d(*owner.engine).velocity);
  return S_OK;
}

HRESULT Listener::SetAllParameters(LPCDS3DLISTENER parameters, DWORD apply) {
  return set_all_listener_3d(*owner.engine, reinterpret_cast<const Ds3dListener*>(parameters), apply);
}

HRESULT Listener::SetDistanceFactor(D3DVALUE value, DWORD apply) {
  return set_listener_3d(*owner.engine, apply, [&](Ds3dListener& l) { l.distance_factor = value; });
}

HRESULT Listener::SetDopplerFactor(D3DVALUE value, DWORD apply) {
  return set_listener_3d(*owner.engine, apply, [&](Ds3dListener& l) { l.doppler_factor = value; });
}

// Front and top change in one edit. Turning from front (0,0,1), top (0,1,0) to front (0,1,0), top
// (0,0,-1) in two edits would leave both vectors at (0,1,0) in between, which is no orientation.
HRESULT Listener::SetOrientation(D3DVALUE fx, D3DVALUE fy, D3DVALUE fz, D3DVALUE tx, D3DVALUE ty, D3DVALUE tz,
                                 DWORD apply) {
  return set_listener_3d(*owner.engine, apply, [&](Ds3dListener& l) {
    l.front = vec(fx, fy, fz);
    l.top = vec(tx, ty, tz);
  });
}

HRESULT Listener::SetPosition(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) {
  return set_listener_3d(*owner.engine, apply, [&](Ds3dListener& l) { l.position = vec(x, y, z); });
}

HRESULT Listener::SetRolloffFactor(D3DVALUE value, DWORD apply) {
  return set_listener_3d(*owner.engine, apply, [&](Ds3dListener& l) { l.rolloff_factor = value; });
}

HRESULT Listener::SetVelocity(D3DVALUE x, D3DVALUE y, D3DVALUE z, DWORD apply) {
  return set_listener_3d(*owner.engine, apply, [&](Ds3dListener& l) { l.velocity = vec(x, y, z); });
}

// Takes the engine rather than the listener, so one commit is not limited to this object's values.
// The caller gets S_OK whatever was pending.
HRESULT Listener::CommitDeferredSettings() {
  commit_deferred_audio(*owner.engine);
  return S_OK;
}

}  // namespace vorla::audio
