#pragma once
// The one reading of PE headers in both DLLs: the game's modules in memory,
// its executable on disk, stand-in images in tests. Whatever the source, the
// same checks and the same limits apply. Free of platform headers (the
// layouts are the PE format's own), so that it is fuzzed with the import walk.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace vorla {

inline constexpr uint16_t kPe32Magic = 0x10B;
inline constexpr uint16_t kPe32PlusMagic = 0x20B;

// The headers must lie within the image's first page, which the loader maps
// for every module; nothing past it is read as a header.
inline constexpr uint32_t kPeHeaderPage = 4096;

struct PeDirectory {
  uint32_t rva = 0;
  uint32_t size = 0;
};

struct PeHeaders {
  uint32_t nt_offset = 0;               // of the "PE\0\0" signature
  uint32_t characteristics_offset = 0;  // of the file header's characteristics
  uint32_t checksum_offset = 0;         // of the optional header's checksum
  uint16_t characteristics = 0;
  uint16_t magic = 0;                   // kPe32Magic or kPe32PlusMagic
  uint32_t size_of_image = 0;
  PeDirectory exports;                  // zeros when the image declares none
  PeDirectory imports;                  // zeros when the image declares none

  // The width of an import slot: 4 bytes in PE32, 8 in PE32+.
  uint32_t slot_width() const { return magic == kPe32PlusMagic ? 8 : 4; }
};

// Reads `size` bytes at `offset` of the image or file; false when it cannot.
using PeByteReader = bool (*)(void* context, uint32_t offset, void* out, uint32_t size);

// The headers of the image `read` reads from; nothing when they are not
// those of a PE32 or PE32+ image: no "MZ", a header offset that puts the NT
// headers and their data directories past the first page, no "PE\0\0",
// another magic, an optional header too short for the data directories it
// counts or reaching past the page or the source, or more than 16 data
// directories.
std::optional<PeHeaders> read_pe_headers(PeByteReader read, void* context);

// The same over any callable `bool(uint32_t offset, void* out, uint32_t size)`.
template <typename Read>
std::optional<PeHeaders> read_pe_headers(Read&& read) {
  return read_pe_headers(
      [](void* context, uint32_t offset, void* out, uint32_t size) {
        return (*static_cast<Read*>(context))(offset, out, size);
      },
      const_cast<void*>(static_cast<const void*>(&read)));
}

// The headers of `size` bytes of an image already at hand.
std::optional<PeHeaders> read_pe_headers(const uint8_t* bytes, size_t size);

}  // namespace vorla
