/*
 * Sets up and issues pre-transformed quads: apply_screen_quad_states establishes the pipeline
 * state once, after which draw_screen_quad only binds a texture and submits four vertices. It
 * therefore relies on that state, above all the vertex format, still being in place on the device.
 */
#include "runtime/artwork/device/screen_quad.h"

#include "runtime/artwork/device/artwork_scene.h"

namespace vorla::artwork {

bool apply_screen_quad_states(IDirect3DDevice8* device, std::span<const FixedState> render_states,
                              std::span<const FixedState> stage_states) {
  if (FAILED(device->SetVertexShader(kScreenQuadFvf)) || FAILED(device->SetPixelShader(0))) return false;
  for (const FixedState& state : render_states)
    if (FAILED(device->SetRenderState(static_cast<D3DRENDERSTATETYPE>(state.key), state.value))) return false;
  for (const FixedState& state : stage_states)
    if (FAILED(device->SetTextureStageState(0, static_cast<D3DTEXTURESTAGESTATETYPE>(state.key), state.value)))
      return false;
  // Ends the texture cascade after stage 0, so that a second stage left enabled by earlier draws
  // cannot alter the colour.
  return SUCCEEDED(device->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE));
}

HRESULT draw_screen_quad(IDirect3DDevice8* device, IDirect3DTexture8* texture, float x0, float y0, float x1,
                         float y1, float tu0, float tv0, float tu1, float tv1, uint32_t color) {
  const HRESULT bound = device->SetTexture(0, texture);
  if (FAILED(bound)) return bound;
  // Half a pixel up and left: texel centres land on pixel centres.
  const BackdropVertex quad[4] = {
      {x0 - 0.5f, y0 - 0.5f, 0.0f, 1.0f, color, tu0, tv0},
      {x1 - 0.5f, y0 - 0.5f, 0.0f, 1.0f, color, tu1, tv0},
      {x0 - 0.5f, y1 - 0.5f, 0.0f, 1.0f, color, tu0, tv1},
      {x1 - 0.5f, y1 - 0.5f, 0.0f, 1.0f, color, tu1, tv1},
  };
  // The corners go top left, top right, bottom left, bottom right, so the strip's two triangles
  // share one diagonal and cover the rectangle.
  return device->DrawPrimitiveUP(D3DPT_TRIANGLESTRIP, 2, quad, sizeof(BackdropVertex));
}

}  // namespace vorla::artwork
