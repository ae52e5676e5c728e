#pragma once
// The four parameter records the game positions its sounds and describes its
// rooms with: DirectSound's 3D buffer and 3D listener records and the EAX 2.0
// listener and buffer property records, in their published byte layouts, with
// their defaults and validators. Plain data, no platform header: the engine
// checks the layouts against the platform's own records where it has them.

#include <cstdint>

namespace vorla::audio {

struct Vector3 {
  float x;
  float y;
  float z;
};

// DS3DBUFFER.
struct Ds3dBuffer {
  uint32_t size;
  Vector3 position;
  Vector3 velocity;
  uint32_t inside_cone_angle;   // degrees
  uint32_t outside_cone_angle;  // degrees
  Vector3 cone_orientation;
  int32_t cone_outside_volume;  // hundredths of a decibel
  float min_distance;
  float max_distance;
  uint32_t mode;  // 0 normal, 1 head-relative, 2 disabled
};
static_assert(sizeof(Ds3dBuffer) == 64);

inline constexpr uint32_t kDs3dModeNormal = 0;
inline constexpr uint32_t kDs3dModeHeadRelative = 1;
inline constexpr uint32_t kDs3dModeDisabled = 2;

// DS3DLISTENER.
struct Ds3dListener {
  uint32_t size;
  Vector3 position;
  Vector3 velocity;
  Vector3 front;
  Vector3 top;
  float distance_factor;
  float rolloff_factor;
  float doppler_factor;
};
static_assert(sizeof(Ds3dListener) == 64);

// EAX 2.0 listener properties (the environment).
struct EaxListenerProperties {
  int32_t room;                // mB
  int32_t room_hf;             // mB
  float room_rolloff_factor;
  float decay_time;            // s
  float decay_hf_ratio;
  int32_t reflections;         // mB
  float reflections_delay;     // s
  int32_t reverb;              // mB
  float reverb_delay;          // s
  uint32_t environment;
  float environment_size;      // m
  float environment_diffusion;
  float air_absorption_hf;     // mB per metre
  uint32_t flags;
};
static_assert(sizeof(EaxListenerProperties) == 56);

// EAX 2.0 buffer properties (one source's direct and room paths).
struct EaxBufferProperties {
  int32_t direct;              // mB
  int32_t direct_hf;           // mB
  int32_t room;                // mB
  int32_t room_hf;             // mB
  float room_rolloff_factor;
  int32_t obstruction;         // mB
  float obstruction_lf_ratio;
  int32_t occlusion;           // mB
  float occlusion_lf_ratio;
  float occlusion_room_ratio;
  int32_t outside_volume_hf;   // mB
  float air_absorption_factor;
  uint32_t flags;
};
static_assert(sizeof(EaxBufferProperties) == 52);

// EaxBufferProperties::flags.
inline constexpr uint32_t kEaxBufferDirectHfAuto = 0x1;
inline constexpr uint32_t kEaxBufferRoomAuto = 0x2;
inline constexpr uint32_t kEaxBufferRoomHfAuto = 0x4;

Ds3dBuffer default_ds3d_buffer();
Ds3dListener default_ds3d_listener();
EaxListenerProperties default_eax_listener_properties();
EaxBufferProperties default_eax_buffer_properties();

// Finite and inside [low, high].
bool finite_in_range(float value, float low, float high);
// Finite components and a squared length above 1e-12.
bool usable_direction(float x, float y, float z);

bool valid_ds3d_buffer(const Ds3dBuffer& p);
bool valid_ds3d_listener(const Ds3dListener& p);
bool valid_eax_listener_properties(const EaxListenerProperties& p);
bool valid_eax_buffer_properties(const EaxBufferProperties& p);

// Byte-for-byte equality, as the reverb update compares environments.
bool same_bytes(const EaxListenerProperties& a, const EaxListenerProperties& b);

}  // namespace vorla::audio
