#pragma once
// The pre-transformed textured quads the artwork draws on the inner device
// (the replacement and the frame composite) and their fixed-function state.

#include <windows.h>

#include <d3d8.h>

#include <cstdint>
#include <span>

namespace vorla::artwork {

// Position with RHW, diffuse colour, one texture coordinate pair.
inline constexpr uint32_t kScreenQuadFvf = D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX1;

// One render or texture stage state and its value.
struct FixedState {
  uint32_t key;
  uint32_t value;
};

// The quad format, no pixel shader, the render states, the stage-0 states
// and stage 1 off, stopping at the first failed call.
bool apply_screen_quad_states(IDirect3DDevice8* device, std::span<const FixedState> render_states,
                              std::span<const FixedState> stage_states);

// One textured strip over the screen rectangle (pixels) with the texture
// rectangle, all four corners in one colour.
HRESULT draw_screen_quad(IDirect3DDevice8* device, IDirect3DTexture8* texture, float x0, float y0, float x1,
                         float y1, float tu0, float tv0, float tu1, float tv1, uint32_t color);

}  // namespace vorla::artwork
