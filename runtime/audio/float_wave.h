#pragma once
// The 56-byte header of a 48 kHz 32-bit float WAVE file with a fact chunk,
// as the audio capture writes it.

#include <array>
#include <cstdint>

namespace vorla::audio {

inline constexpr uint32_t kFloatWaveHeaderBytes = 56;
inline constexpr uint32_t kCaptureRate = 48000;

// Little-endian header for `samples` interleaved samples of `channels`.
std::array<uint8_t, kFloatWaveHeaderBytes> float_wave_header(uint16_t channels, uint32_t samples);

}  // namespace vorla::audio
