#pragma once
// Reading a sound buffer as a ring: a looping buffer may be far smaller than
// one streaming submission (a few hundred bytes at 22,050 Hz, or any short
// loop played up to 64 times faster), so one submission can wrap it many times.

#include <cstdint>
#include <span>

namespace vorla::audio {

// Copies out.size() bytes of `ring` starting at `position`, wrapping at its end
// as often as needed, and answers the position after the last byte copied.
// `ring` is not empty and `position` lies inside it.
uint32_t copy_from_ring(std::span<const uint8_t> ring, uint32_t position, std::span<uint8_t> out);

}  // namespace vorla::audio
