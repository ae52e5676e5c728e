#pragma once
// The entry points of the system's xaudio2_9.dll, loaded once per process
// from the system directory. X3DAudio and the reverb factory are resolved
// from the same module: the legacy x3daudio redistributable is never
// imported, so the runtime loads without it. The platform headers declare
// neither X3DAudio nor the reverb factory; the declarations below follow the
// public documentation (X3DAudio's records are byte-packed).

#include <windows.h>
#include <xaudio2.h>

#include <cstdint>

namespace vorla::audio {

#pragma pack(push, 1)
struct X3dVector {
  float x;
  float y;
  float z;
};

struct X3dDistanceCurvePoint {
  float distance;
  float dsp_setting;
};

struct X3dDistanceCurve {
  X3dDistanceCurvePoint* points;
  UINT32 point_count;
};

struct X3dCone;

struct X3dListener {
  X3dVector orient_front;
  X3dVector orient_top;
  X3dVector position;
  X3dVector velocity;
  X3dCone* cone;
};

struct X3dEmitter {
  X3dCone* cone;
  X3dVector orient_front;
  X3dVector orient_top;
  X3dVector position;
  X3dVector velocity;
  float inner_radius;
  float inner_radius_angle;
  UINT32 channel_count;
  float channel_radius;
  float* channel_azimuths;
  X3dDistanceCurve* volume_curve;
  X3dDistanceCurve* lfe_curve;
  X3dDistanceCurve* lpf_direct_curve;
  X3dDistanceCurve* lpf_reverb_curve;
  X3dDistanceCurve* reverb_curve;
  float curve_distance_scaler;
  float doppler_scaler;
};

struct X3dDspSettings {
  float* matrix_coefficients;
  float* delay_times;
  UINT32 src_channel_count;
  UINT32 dst_channel_count;
  float lpf_direct_coefficient;
  float lpf_reverb_coefficient;
  float reverb_level;
  float doppler_factor;
  float emitter_to_listener_angle;
  float emitter_to_listener_distance;
  float emitter_velocity_component;
  float listener_velocity_component;
};
#pragma pack(pop)
static_assert(sizeof(X3dListener) == 48 + sizeof(void*));
static_assert(sizeof(X3dEmitter) == 6 * sizeof(void*) + 4 * 12 + 4 * 4 + 2 * 4 + sizeof(void*));
static_assert(sizeof(X3dDspSettings) == 2 * sizeof(void*) + 10 * 4);

inline constexpr size_t kX3dHandleBytes = 20;
using X3dHandle = BYTE[kX3dHandleBytes];

inline constexpr UINT32 kX3dCalculateMatrix = 0x1;
inline constexpr UINT32 kX3dCalculateDoppler = 0x20;

using XAudio2CreateFn = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR);
using XAudio2CreateWithVersionInfoFn = HRESULT(WINAPI*)(IXAudio2**, UINT32, XAUDIO2_PROCESSOR, DWORD);
using CreateAudioReverbFn = HRESULT(WINAPI*)(IUnknown**);
using X3dAudioInitializeFn = HRESULT(__cdecl*)(UINT32, float, X3dHandle);
using X3dAudioCalculateFn = void(__cdecl*)(const X3dHandle, const X3dListener*, const X3dEmitter*,
                                            UINT32, X3dDspSettings*);

struct XAudio2Api {
  XAudio2CreateWithVersionInfoFn create_with_version_info;  // null on older systems
  XAudio2CreateFn create;                                   // resolved only without the above
  CreateAudioReverbFn create_audio_reverb;
  X3dAudioInitializeFn x3daudio_initialize;
  X3dAudioCalculateFn x3daudio_calculate;
};

// The process's one copy; the first call loads the module. Null with
// `error` set to the system error as an HRESULT when loading or resolving
// failed (a later call tries again).
const XAudio2Api* xaudio2_api(HRESULT& error);

// The system error as an HRESULT: its low 16 bits with 0x80070000, a
// non-positive code unchanged.
HRESULT hresult_from_system_error(DWORD error);

}  // namespace vorla::audio
