#pragma once
// The prepared replacements of one device: each replacement PNG of the pack
// proved against its digest, decoded, required to be opaque and uploaded,
// with its baked text layer for one output size, in a cache of four
// entries. A reset empties the cache and re-arms what a failure switched
// off; the pack itself stays open.

#include <windows.h>

#include <d3d8.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime/artwork/pack/artwork_pack.h"

namespace vorla::artwork {

using ArtworkPackHolder = std::unique_ptr<ArtworkPackState>;

// The largest replacement PNG read from the pack.
inline constexpr uint32_t kArtworkImageBudget = 0x2000000;

// Replaces the holder's state with a fresh one for `device` on this thread;
// an allocation failure is logged and leaves the holder empty.
void create_artwork_pack_state(ArtworkPackHolder& holder, IDirect3DDevice8* device);

// The mapping of the last drawn asset, or the default without a state.
ArtworkUiMapping artwork_entry_scale(const ArtworkPackHolder& holder);

// The cached or newly prepared entry of `asset_index` at the output size;
// null when the asset is rejected (logged once, not tried again until
// reset). Exceptions other than std::exception pass.
ArtworkEntry* prepare_artwork_entry(ArtworkPackState& state, uint32_t asset_index, uint32_t output_width,
                                    uint32_t output_height);

// At device reset and release: entries, backup and everything disabled or
// rejected go; the pack and its asset table stay.
void cleanup_artwork_pack_at_reset(const ArtworkPackHolder& holder);

// Decodes a one-frame PNG of exactly `width` x `height` into BGRA pixels
// (one u32 each, the byte order of D3DFMT_A8R8G8B8); false on any refusal.
bool decode_png_with_wic(const uint8_t* bytes, size_t length, uint32_t width, uint32_t height,
                         std::vector<uint32_t>& pixels);

// A managed one-level A8R8G8B8 texture filled with the pixels; false when
// any step fails (a texture already made stays in `texture`).
bool upload_artwork_pixels(IDirect3DDevice8* device, uint32_t width, uint32_t height, const uint32_t* pixels,
                           size_t count, OwnedTexture& texture);

}  // namespace vorla::artwork
