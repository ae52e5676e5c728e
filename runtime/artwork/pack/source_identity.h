#pragma once
// Which game texture an artwork draw shows: the texture's lifetime identity
// (the Vulkan device's number, or a GUID the artwork keeps in the private
// data of a native texture) joined with the game's own name for it in a
// process-wide ring of 128 slots. Written and read on the game's device
// thread only.

#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

struct IDirect3DResource8;

namespace vorla::artwork {

// Exactly one of the two is non-zero for a usable identity.
struct ArtworkResourceIdentity {
  uint64_t number = 0;
  GUID guid{};

  bool empty() const;
  bool operator==(const ArtworkResourceIdentity& other) const;
};

inline constexpr size_t kArtworkIdentityRingSlots = 128;
inline constexpr size_t kIdentityTextChars = 40;

// {57CD234E-19AF-49D8-A175-6E0B90F0C8D2}: where a native texture keeps the
// GUID it was given.
inline constexpr GUID kArtworkIdentityPrivateDataTag{
    0x57CD234E, 0x19AF, 0x49D8, {0xA1, 0x75, 0x6E, 0x0B, 0x90, 0xF0, 0xC8, 0xD2}};

// The output is zeroed first. S_OK with the number or the GUID; E_POINTER,
// E_INVALIDARG, E_FAIL or the failure of the resource's own calls.
HRESULT query_resource_identity(IDirect3DResource8* resource, ArtworkResourceIdentity* out);

// "%llu" of the number, else the braced GUID, else empty.
const wchar_t* format_resource_identity(wchar_t (&buffer)[kIdentityTextChars],
                                        const ArtworkResourceIdentity& identity);

// The identity, or all-zero after a failure (logged, thinned).
ArtworkResourceIdentity identify_artwork_texture(IDirect3DResource8* texture);

// Remembers that `texture` is the game texture `name` (a game sprite name,
// canonicalised); names without a canonical form and textures without an
// identity are ignored. Never throws.
void register_artwork_source_name(IDirect3DResource8* texture, std::string_view name);

// The canonical game texture path registered for `identity`; empty when none.
std::string_view find_artwork_source_name(const ArtworkResourceIdentity& identity);

// Empties all slots and the counters; on every device release and reset.
void reset_artwork_identity_ring();

}  // namespace vorla::artwork
