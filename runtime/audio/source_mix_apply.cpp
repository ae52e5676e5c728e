// Applies a buffer's computed mix to its XAudio2 source voice, with X3DAudio
// as the positioner of 3D sources.

#include "runtime/audio/audio_buffer.h"
#include "runtime/audio/source_mix.h"
#include "runtime/core/log.h"

namespace vorla::audio {
namespace {

X3dVector x3d(const Vector3& v) { return {v.x, v.y, v.z}; }

// Lets compute_source_mix ask X3DAudio about one source without knowing of it. It keeps only a
// reference to the engine, so it's cheap to build on the stack for each update, and the engine
// must outlive it.
class X3dPositioner final : public Positioner {
 public:
  explicit X3dPositioner(Engine& engine) : engine_(engine) {}

  // Copies both records into X3DAudio's packed structs, runs one calculation for a mono emitter
  // into two output channels, and returns the two matrix entries as left and right gain.
  // X3DAudioCalculate returns nothing, so there is no failure to pass on.
  PositionerResult calculate(const PositionerListener& l, const PositionerEmitter& e) override {
    X3dListener listener{x3d(l.front), x3d(l.top), x3d(l.position), x3d(l.velocity), nullptr};
    // A flat volume curve: DirectSound's rolloff is applied by the mix.
    X3dDistanceCurvePoint points[2] = {{0.0f, 1.0f}, {1.0f, 1.0f}};
    // With a null volume curve X3DAudio would use its own inverse-distance falloff, and distance
    // would be counted twice. The curve points into this stack frame, which is enough since it's
    // needed only during the call.
    X3dDistanceCurve volume_curve{points, 2};
    X3dEmitter emitter{};
    emitter.orient_front = x3d(e.front);
    emitter.orient_top = x3d(e.top);
    emitter.position = x3d(e.position);
    emitter.velocity = x3d(e.velocity);
    emitter.channel_count = 1;
    emitter.volume_curve = &volume_curve;
    emitter.curve_distance_scaler = 1.0f;
    emitter.doppler_scaler = e.doppler_scaler;
    // Must hold src_channel_count * dst_channel_count floats, here 1 * 2.
    float coefficients[2] = {};
    X3dDspSettings dsp{};
    dsp.matrix_coefficients = coefficients;
    dsp.src_channel_count = 1;
    dsp.dst_channel_count = 2;
    // Only the matrix and Doppler are requested, so delay_times may stay null.
    engine_.api->x3daudio_calculate(engine_.positioner, &listener, &emitter,
                                    kX3dCalculateMatrix | kX3dCalculateDoppler, &dsp);
    return {coefficients[0], coefficients[1], dsp.doppler_factor, dsp.emitter_to_listener_distance};
  }

 private:
  Engine& engine_;
};

uint32_t channel_mask_of(const WAVEFORMATEXTENSIBLE& format) {
  if (format.Format.wFormatTag == WAVE_FORMAT_EXTENSIBLE) return format.dwChannelMask;
  // A plain PCM format names no speakers: its channels take the first
  // positions (front left and right for stereo).
  const uint32_t channels = format.Format.nChannels;
  // Sets one bit per channel: 1 gives 0x1, 2 gives 0x3. Shifting a 32-bit value by 32 or more is
  // undefined, hence the separate case.
  return channels >= 32 ? 0xFFFFFFFFu : (1u << channels) - 1u;
}

}  // namespace

// Gathers the buffer's and engine's current state, computes the mix and sets it on the voice. A
// buffer without a voice is left alone. Every XAudio2 call gets the same operation_set, so a
// caller can have the changes take effect together. The first failure skips the remaining calls,
// while settings already made stay.
void update_source_mix(Buffer& buffer, UINT32 operation_set) {
  IXAudio2SourceVoice* voice = buffer.voice.get();
  if (voice == nullptr) return;
  Engine& engine = *buffer.engine;

  SourceMixInput input{};
  input.buffer_flags = buffer.flags;
  input.channels = buffer.format.Format.nChannels;
  input.channel_mask = channel_mask_of(buffer.format);
  input.format_rate = buffer.format.Format.nSamplesPerSec;
  input.frequency = buffer.frequency;
  input.volume = buffer.volume;
  input.pan = buffer.pan;
  input.buffer_3d = &buffer.params_3d;
  input.listener = &engine.listener;
  input.eax = &buffer.eax;
  input.eax_listener = &engine.eax_listener;
  input.engine_eax_enabled = engine.eax_enabled;
  input.source_eax_active = buffer.eax_active;
  input.comparison = engine.comparison_applied;
  X3dPositioner positioner(engine);
  const SourceMix mix = compute_source_mix(input, positioner);

  const UINT32 channels = mix.channels;
  HRESULT hr = voice->SetOutputMatrix(engine.master.get(), channels, kOutputChannels, mix.dry, operation_set);
  // Both submixes receive the same send matrix; one that doesn't exist is skipped.
  for (IXAudio2SubmixVoice* submix : {engine.reverb_submix.get(), engine.plain_submix.get()}) {
    if (SUCCEEDED(hr) && submix != nullptr)
      hr = voice->SetOutputMatrix(submix, channels, kOutputChannels, mix.send, operation_set);
  }
  if (SUCCEEDED(hr)) hr = voice->SetVolume(mix.volume, operation_set);
  // Stored whether or not the calls succeed, so it tells the computed ratio, not what the voice
  // accepted.
  buffer.frequency_ratio = mix.frequency_ratio;
  if (SUCCEEDED(hr)) hr = voice->SetFrequencyRatio(mix.frequency_ratio, operation_set);
  const XAUDIO2_FILTER_PARAMETERS direct{LowPassFilter, mix.direct_filter_frequency, 1.0f};
  const XAUDIO2_FILTER_PARAMETERS send{LowPassFilter, mix.send_filter_frequency, 1.0f};
  // XAudio2 accepts output filters only on sends created with XAUDIO2_SEND_USEFILTER.
  if (SUCCEEDED(hr)) hr = voice->SetOutputFilterParameters(engine.master.get(), &direct, operation_set);
  for (IXAudio2SubmixVoice* submix : {engine.reverb_submix.get(), engine.plain_submix.get()}) {
    if (SUCCEEDED(hr) && submix != nullptr) hr = voice->SetOutputFilterParameters(submix, &send, operation_set);
  }
  if (FAILED(hr)) {
    // Every change of a source's state runs this again: thinned, or a voice
    // that keeps refusing would fill the log.
    engine.failures.fetch_add(1);
    log_error_thinned("audio-source-mix", "Audio: source mix update failed hr=0x%08lx",
                      static_cast<unsigned long>(hr));
  }
}

}  // namespace vorla::audio
