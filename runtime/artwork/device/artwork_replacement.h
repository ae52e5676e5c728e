#pragma once
// Recognising the game's full-screen artwork quad and drawing its
// remastered replacement over the whole back buffer in one transaction:
// the state, the render target and the pixels are saved before and put back
// after, and any failure restores the game's own pixels and switches the
// pack off until the next device reset. Every call goes to the inner device.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>

#include "runtime/artwork/device/artwork_entries.h"

namespace vorla::artwork {

// The largest back buffer the replacement is drawn on.
inline constexpr uint32_t kArtworkLargestWidth = 8192;
inline constexpr uint32_t kArtworkLargestHeight = 4320;
inline constexpr uint64_t kArtworkLargestArea = 16777216;

// Whether a back buffer of this size may receive a replacement.
bool artwork_backbuffer_size_allowed(uint32_t width, uint32_t height);

// Right after the game drew its artwork quad: true when the replacement
// was drawn over the back buffer.
bool replace_native_artwork(const ArtworkPackHolder& holder, uint32_t backbuffer_width, uint32_t backbuffer_height,
                            uint32_t minimum_vertex_index, const void* vertex_data, uint32_t vertex_stride);

// Whether the draw's look is a texture modulated at most by one uniform
// colour; `color` is that colour (0xAARRGGBB).
bool match_native_artwork_draw_state(IDirect3DDevice8* device, uint32_t minimum_vertex_index,
                                     const void* vertex_data, uint32_t vertex_stride, uint32_t& color);

// Whether the draw's four vertices carry one diffuse colour, read from the
// user pointer or from the bound stream 0 buffer.
bool read_uniform_quad_diffuse(IDirect3DDevice8* device, uint32_t fvf, uint32_t minimum_vertex_index,
                               const void* vertex_data, uint32_t vertex_stride, uint32_t& color);

// The transaction; true on full success.
bool draw_artwork_replacement(ArtworkPackState& state, const ArtworkEntry& entry, uint32_t backbuffer_width,
                              uint32_t backbuffer_height, uint32_t color);

// The backup texture and surface for a render target of this description.
bool ensure_artwork_draw_resources(ArtworkPackState& state, const D3DSURFACE_DESC& target);

// The fixed-function state of the replacement quads; true when every call
// succeeded.
bool set_artwork_draw_state(IDirect3DDevice8* device);

// One textured strip over the rectangle (back-buffer pixels).
HRESULT draw_artwork_screen_quad(IDirect3DDevice8* device, IDirect3DTexture8* texture, float left, float top,
                                 float right, float bottom, uint32_t color);

}  // namespace vorla::artwork
