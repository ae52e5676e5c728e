/*
 * Works out how one source is heard: a matrix to the two outputs, a reverb send level, volume,
 * frequency ratio and two filter settings. compute_source_mix places the channels by speaker, then
 * either positions the source in 3D, which replaces those coefficients, or applies the pan. The
 * distance and cone factor found on the way feed the EAX sends, whose gains scale the matrix and
 * the send at the end. No state is kept here between calls.
 */
#include "runtime/audio/source_mix.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vorla::audio {
namespace {

constexpr float kRootHalf = 0.70710677f;
// Positions and velocities handed to the positioner stay within this, far
// beyond any place a game means: its coordinates times a distance factor of
// up to 1e6 would otherwise overflow to infinity, and at this limit their
// differences and sums of squares still stay finite in single precision.
constexpr float kLargestCoordinate = 1e18f;

struct SpeakerGain {
  float left;
  float right;
};

// Channel-mask bits 0x1 .. 0x400, lowest first.
constexpr SpeakerGain kSpeakerPlacement[] = {
    {1.0f, 0.0f},            // front left
    {0.0f, 1.0f},            // front right
    {kRootHalf, kRootHalf},  // front centre
    {0.5f, 0.5f},            // low frequency
    {kRootHalf, 0.0f},       // back left
    {0.0f, kRootHalf},       // back right
    {kRootHalf, 0.0f},       // front left of centre
    {0.0f, kRootHalf},       // front right of centre
    {kRootHalf, kRootHalf},  // back centre
    {kRootHalf, 0.0f},       // side left
    {0.0f, kRootHalf},       // side right
};
constexpr uint32_t kPlacedSpeakers = sizeof(kSpeakerPlacement) / sizeof(kSpeakerPlacement[0]);
static_assert(kPlacedSpeakers == 11);

Vector3 scaled(const Vector3& v, float s) { return {v.x * s, v.y * s, v.z * s}; }
float dot(const Vector3& a, const Vector3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vector3 minus(const Vector3& a, const Vector3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }

// The product may overflow before it is limited: 1e35 times 1e6 becomes infinity and comes out as
// 1e18.
Vector3 scaled_coordinates(const Vector3& v, float s) {
  const auto limited = [](float c) { return std::clamp(c, -kLargestCoordinate, kLargestCoordinate); };
  const Vector3 product = scaled(v, s);
  return {limited(product.x), limited(product.y), limited(product.z)};
}

// A direction keeps its way when shortened: one with a component beyond
// the limit is divided by its largest, so that its squares and products
// with other directions stay finite.
Vector3 tamed_direction(const Vector3& v) {
  const float largest = std::max({std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
  // An infinite component turns into NaN in the division below, and normalize_or_default then
  // answers its fallback.
  if (!(largest > kLargestCoordinate)) return v;
  return {v.x / largest, v.y / largest, v.z / largest};
}

float finite_or(float value, float fallback) { return std::isfinite(value) ? value : fallback; }

// Whatever the positioner answers, the mix goes on with numbers: no pan for
// a coefficient it could not compute, no pitch shift for a Doppler factor,
// and the farthest distance for a distance.
PositionerResult usable(const PositionerResult& result) {
  return {finite_or(result.left, 0.0f), finite_or(result.right, 0.0f), finite_or(result.doppler, 1.0f),
          finite_or(result.distance, std::numeric_limits<float>::max())};
}

// The matrix holds the left output's gains for all channels first, then the right's, so stereo
// with mask 0x3 gives 1, 0, 0, 1. Channels follow the set mask bits from the lowest up; one
// without a placed bit keeps the zero it came with. Mono goes to both sides at full level.
void place_speakers(const SourceMixInput& in, float* dry) {
  const uint32_t channels = in.channels;
  if (channels == 1) {
    dry[0] = 1.0f;
    dry[1] = 1.0f;
    return;
  }
  uint32_t channel = 0;
  for (uint32_t bit = 0; bit < 32 && channel < channels; ++bit) {
    if ((in.channel_mask & (1u << bit)) == 0) continue;
    if (bit < kPlacedSpeakers) {
      dry[channel] = kSpeakerPlacement[bit].left;
      dry[channels + channel] = kSpeakerPlacement[bit].right;
    }
    ++channel;
  }
}

// The defaults describe a source without a position: full gain, no cone effect, no distance and no
// pitch shift.
struct Positional {
  float direct_factor = 1.0f;
  float cone_factor = 0.0f;
  float distance = 0.0f;
  float doppler = 1.0f;
};

Positional position_source(const SourceMixInput& in, Positioner& positioner, float* dry) {
  const Ds3dListener& l = *in.listener;
  const Ds3dBuffer& b = *in.buffer_3d;
  const float df = l.distance_factor;

  PositionerListener listener{};
  if (b.mode == kDs3dModeHeadRelative) {
    // In head-relative mode the buffer's position is already an offset from the listener, who
    // therefore sits still at the origin facing +z.
    listener = {{0, 0, 1}, {0, 1, 0}, {0, 0, 0}, {0, 0, 0}};
  } else {
    listener.front = normalize_or_default(tamed_direction(l.front), {0, 0, 1});
    const Vector3 top = tamed_direction(l.top);
    // Takes out the part of top that runs along front, so the two are at right angles: front
    // (0,0,1) with top (0,1,1) leaves (0,1,0). A top parallel to front leaves nothing and gets the
    // default.
    listener.top = normalize_or_default(minus(top, scaled(listener.front, dot(listener.front, top))), {0, 1, 0});
    listener.position = scaled_coordinates(l.position, df);
    listener.velocity = scaled_coordinates(l.velocity, df);
  }
  PositionerEmitter emitter{};
  emitter.front = normalize_or_default(tamed_direction(b.cone_orientation), {0, 0, 1});
  emitter.top = {0, 1, 0};
  emitter.position = scaled_coordinates(b.position, df);
  emitter.velocity = scaled_coordinates(b.velocity, df);
  emitter.doppler_scaler = l.doppler_factor;

  const PositionerResult pan = usable(positioner.calculate(listener, emitter));
  const uint32_t channels = in.channels;
  for (uint32_t i = 0; i < channels; ++i) {
    // Overwrites the speaker placement. The channels share the pan gain, so a stereo source at 0.8
    // puts 0.4 of each channel on that side and does not grow louder with its channel count.
    dry[i] = pan.left / static_cast<float>(channels);
    dry[channels + i] = pan.right / static_cast<float>(channels);
  }

  // The floor keeps the division below away from zero, and holding max_d at or above min_d gives
  // std::clamp the ordered bounds it requires.
  const float min_d = std::max(df * b.min_distance, 1e-4f);
  const float max_d = std::max(df * b.max_distance, min_d);
  const float clamped = std::clamp(pan.distance, min_d, max_d);
  // Full gain up to the minimum distance, then inverse falloff: minimum 1, rolloff 1 and distance
  // 4 give 1 / (3 + 1) = 0.25. Past the maximum the clamped distance holds the gain steady, unless
  // the mute flag, tested against the unclamped distance, silences the source.
  float distance_gain = min_d / ((clamped - min_d) * l.rolloff_factor + min_d);
  if ((in.buffer_flags & kBufferMute3dAtMaxDistance) != 0 && pan.distance >= max_d) distance_gain = 0.0f;

  // The full cone angle that just contains the listener, seen from the emitter.
  const Vector3 to_listener = normalize_or_default(minus(listener.position, emitter.position), {0, 0, 1});
  // Rounding can push the dot product of two unit vectors slightly past 1, where acos answers NaN.
  const float c = std::clamp(dot(emitter.front, to_listener), -1.0f, 1.0f);
  // Radians to degrees, doubled because cone angles are full widths: a listener 45 degrees off the
  // axis counts as 90.
  const float angle = std::acos(c) * 114.59156f;
  const auto inside = static_cast<float>(b.inside_cone_angle);
  const auto outside = static_cast<float>(b.outside_cone_angle);
  float t;
  // Between the cones the factor rises linearly: angle 90 with cones of 60 and 120 gives 0.5, and
  // an outside volume of -2000 then counts as -1000, a gain of about 0.32. Equal cone angles would
  // divide by zero, so they switch in one step.
  if (b.outside_cone_angle > b.inside_cone_angle) {
    t = std::clamp((angle - inside) / (outside - inside), 0.0f, 1.0f);
  } else {
    t = angle > inside ? 1.0f : 0.0f;
  }
  const float cone_gain = millibels_to_gain(static_cast<float>(b.cone_outside_volume) * t);

  return {cone_gain * distance_gain, t, pan.distance, pan.doppler};
}

// Pan turns down the opposite side and never raises the near one: -2000 leaves the left alone and
// scales the right by 0.1.
void apply_pan(const SourceMixInput& in, float* dry) {
  float left = 1.0f;
  float right = 1.0f;
  if (in.pan < 0) right = millibels_to_gain(static_cast<float>(in.pan));
  if (in.pan > 0) left = millibels_to_gain(static_cast<float>(-in.pan));
  for (uint32_t i = 0; i < in.channels; ++i) {
    dry[i] *= left;
    dry[in.channels + i] *= right;
  }
}

}  // namespace

// Hundredths of a decibel to linear amplitude: -2000 gives 0.1. At -10000 and below the answer is
// exact silence instead of 0.00001, and gains stop at 10.
float millibels_to_gain(float millibels) {
  if (millibels <= -10000.0f) return 0.0f;
  return std::pow(10.0f, std::min(millibels, 2000.0f) / 2000.0f);
}

Vector3 normalize_or_default(const Vector3& v, const Vector3& fallback) {
  const float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // Written as a negation so that a NaN length also takes the fallback, which is returned as it is
  // and so must already have unit length.
  if (!(length > 1e-8f)) return fallback;
  return {v.x / length, v.y / length, v.z / length};
}

float hf_gain_to_filter_frequency(float gain, uint32_t sample_rate) {
  if (gain >= 0.9999f) return 1.0f;
  const float rate = static_cast<float>(sample_rate);
  // The cutoff falls with the square root of the gain: 0.25 gives 2500 Hz, a coefficient of about
  // 0.33 at 48000 Hz. At a sixth of the rate 2 * sin(pi / 6) reaches 1, the top of the range. The
  // bounds stay in order only for rates of at least 120 Hz.
  const float cutoff = std::clamp(5000.0f * std::sqrt(std::max(gain, 1e-5f)), 20.0f, rate / 6.0f);
  return std::clamp(2.0f * std::sin(3.14159265f * cutoff / rate), 0.0f, 1.0f);
}

EaxSends compute_eax_sends(const EaxBufferProperties& s, const EaxListenerProperties& l,
                           float distance, float cone_factor, bool active) {
  if (!active) return {1.0f, 0.0f, 1.0f, 1.0f};
  const float d = std::max(distance, 0.0f);
  const float air = s.air_absorption_factor * l.air_absorption_hf * d;
  const float obstruction = static_cast<float>(s.obstruction);
  const float occlusion = static_cast<float>(s.occlusion);
  const float obstruction_lf = obstruction * s.obstruction_lf_ratio;
  const float occlusion_lf = occlusion * s.occlusion_lf_ratio;
  const float occlusion_room = occlusion * s.occlusion_room_ratio;

  EaxSends sends{};
  // The LF ratio divides obstruction and occlusion between the overall level and the high
  // frequencies. Obstruction -1000 with ratio 0.3 puts -300 here and the other -700 into
  // direct_hf.
  sends.direct = millibels_to_gain(static_cast<float>(s.direct) + obstruction_lf + occlusion_lf);
  sends.direct_hf = millibels_to_gain(
      static_cast<float>(s.direct_hf) + obstruction - obstruction_lf + occlusion - occlusion_lf +
      ((s.flags & kEaxBufferDirectHfAuto) != 0 ? air : 0.0f) +
      static_cast<float>(s.outside_volume_hf) * cone_factor);
  // Occlusion reaches the reverb send, obstruction does not. The added 1 gives full level at zero
  // distance: a combined rolloff of 0.5 at distance 4 divides by 3.
  sends.room = millibels_to_gain(static_cast<float>(s.room) + occlusion_room * s.occlusion_lf_ratio) /
               ((s.room_rolloff_factor + l.room_rolloff_factor) * d + 1.0f);
  sends.room_hf = millibels_to_gain(static_cast<float>(s.room_hf) +
                                    (1.0f - s.occlusion_lf_ratio) * occlusion_room +
                                    ((s.flags & kEaxBufferRoomHfAuto) != 0 ? air : 0.0f));
  return sends;
}

SourceMix compute_source_mix(const SourceMixInput& in, Positioner& positioner) {
  SourceMix mix{};
  // The helpers divide by the channel count and index the matrices with it, so they get a copy of
  // the input with the limited count.
  mix.channels = std::clamp(in.channels, 1u, kMaxMixChannels);
  SourceMixInput input = in;
  input.channels = mix.channels;

  place_speakers(input, mix.dry);
  Positional placed;
  const bool positional =
      (in.buffer_flags & kBufferCtrl3d) != 0 && in.buffer_3d->mode != kDs3dModeDisabled;
  if (positional) {
    placed = position_source(input, positioner, mix.dry);
  } else {
    apply_pan(input, mix.dry);
  }

  const bool eax_active = in.engine_eax_enabled && in.source_eax_active &&
                          in.comparison != AudioComparisonMode::Off;
  // Without a position the distance and cone factor are both 0, so air absorption, room rolloff
  // and the outside-cone HF term drop out.
  const EaxSends sends =
      compute_eax_sends(*in.eax, *in.eax_listener, placed.distance, placed.cone_factor, eax_active);

  const bool hear_direct =
      in.comparison == AudioComparisonMode::Off || in.comparison == AudioComparisonMode::On;
  const float dry_scale = hear_direct ? sends.direct * placed.direct_factor : 0.0f;
  // With the room-auto flag the send fades with distance and cone just as the direct sound does.
  const float room_factor = (in.eax->flags & kEaxBufferRoomAuto) != 0 ? placed.direct_factor : 1.0f;
  // Divided among the channels so that their sum in the reverb does not grow with the count: a
  // level of 0.5 is 0.25 per channel in stereo.
  const float send_level = sends.room * room_factor / static_cast<float>(mix.channels);
  const uint32_t entries = kOutputChannels * mix.channels;
  for (uint32_t i = 0; i < entries; ++i) {
    mix.dry[i] *= dry_scale;
    mix.send[i] = send_level;
  }

  mix.volume = millibels_to_gain(static_cast<float>(in.volume));
  // Playback rate over the format's own rate, times Doppler: a 22050 Hz format played at 44100
  // with no shift gives 2.
  const float ratio = static_cast<float>(in.frequency) / static_cast<float>(in.format_rate) * placed.doppler;
  mix.frequency_ratio = std::clamp(ratio, 1.0f / 1024.0f, 64.0f);
  mix.direct_filter_frequency = hf_gain_to_filter_frequency(sends.direct_hf, in.format_rate);
  mix.send_filter_frequency = hf_gain_to_filter_frequency(sends.room_hf, in.format_rate);
  return mix;
}

}  // namespace vorla::audio
