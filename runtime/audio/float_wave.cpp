/*
 * Builds the capture's WAVE header byte by byte at fixed offsets, so the result does not depend on
 * the host's byte order.
 */
#include "runtime/audio/float_wave.h"

#include <cstring>

namespace vorla::audio {
namespace {

void put32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (8 * i));
}
void put16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value);
  at[1] = static_cast<uint8_t>(value >> 8);
}

}  // namespace

std::array<uint8_t, kFloatWaveHeaderBytes> float_wave_header(uint16_t channels, uint32_t samples) {
  std::array<uint8_t, kFloatWaveHeaderBytes> h{};
  const uint32_t data_bytes = samples * 4;
  std::memcpy(&h[0], "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 56 - 8 = 48 plus the data, so 1000 samples
  // give 4048.
  put32(&h[4], data_bytes + 48);
  std::memcpy(&h[8], "WAVEfmt ", 8);
  put32(&h[16], 16);
  put16(&h[20], 3);  // IEEE float
  put16(&h[22], channels);
  put32(&h[24], kCaptureRate);
  put32(&h[28], channels * kCaptureRate * 4);
  put16(&h[32], static_cast<uint16_t>(channels * 4));
  put16(&h[34], 32);
  std::memcpy(&h[36], "fact", 4);
  put32(&h[40], 4);
  // The fact chunk counts frames, not samples; zero channels give 0 rather than a division by
  // zero.
  put32(&h[44], channels != 0 ? samples / channels : 0);
  std::memcpy(&h[48], "data", 4);
  put32(&h[52], data_bytes);
  return h;
}

}  // namespace vorla::audio
