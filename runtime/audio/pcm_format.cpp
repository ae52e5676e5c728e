/*
 * Checks a caller's wave format field by field and copies it into the extensible record. The
 * output is written only on success, so a refused format leaves it as it was.
 */
#include "runtime/audio/pcm_format.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace vorla::audio {
namespace {

// KSDATAFORMAT_SUBTYPE_PCM.
constexpr GUID kPcmSubformat = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
// Mask bits 0x1 to 0x400, the eleven speakers for which the source mix has placements.
constexpr DWORD kKnownSpeakers = 0x7FF;

}  // namespace

bool normalize_pcm_format(const WAVEFORMATEX* format, WAVEFORMATEXTENSIBLE& out) {
  if (format == nullptr) return false;
  const WAVEFORMATEX& f = *format;
  const uint32_t channels = f.nChannels;
  if (channels < 1 || channels > 8) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nSamplesPerSec < 8000 || f.nSamplesPerSec > 192000) return false;
  if (f.nBlockAlign != channels * f.wBitsPerSample / 8) return false;
  if (f.nAvgBytesPerSec != f.nBlockAlign * f.nSamplesPerSec) return false;
  if (f.wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The size field must promise the 22 extra bytes before the 40-byte copy below reads past the
    // basic structure.
    if (f.cbSize != 22) return false;
    WAVEFORMATEXTENSIBLE extensible;
    std::memcpy(&extensible, format, sizeof(extensible));
    if (!IsEqualGUID(extensible.SubFormat, kPcmSubformat) ||
        extensible.Samples.wValidBitsPerSample != f.wBitsPerSample ||
        (extensible.dwChannelMask & ~kKnownSpeakers) != 0 ||
        static_cast<uint32_t>(std::popcount(static_cast<uint32_t>(extensible.dwChannelMask))) != channels)
      return false;
    out = extensible;
    return true;
  }
  if (f.wFormatTag != WAVE_FORMAT_PCM || channels > 2) return false;
  out = WAVEFORMATEXTENSIBLE{};
  // These 16 bytes end just before cbSize, which a plain PCM caller may not have supplied.
  std::memcpy(&out, format, 16);
  out.Format.cbSize = 0;
  return true;
}

WAVEFORMATEXTENSIBLE default_primary_format() {
  WAVEFORMATEXTENSIBLE format{};
  // The rates agree with each other: 2 channels of 2 bytes make a block of 4, and 48000 blocks
  // make 192000 bytes per second.
  format.Format = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
  return format;
}

}  // namespace vorla::audio
