#pragma once
// The demo's scene: a grid of small cubes drawn one by one from a vertex
// buffer, a lit and textured torus drawn from user memory, an alpha-blended
// quad, linear fog and a pre-transformed HUD quad. What a frame shows
// depends on its index alone, so the same frame count gives the same image.

#include <d3d8.h>

#include <cstdint>
#include <vector>

#include "samples/common/com_ptr.h"
#include "samples/common/sample_main.h"

namespace vorla::demo {

// Cleared to and fogged toward: where nothing is drawn, a frame shows exactly this.
constexpr D3DCOLOR kBackgroundColour = 0xFF8090A0;

struct LitVertex {
  float x, y, z;
  float nx, ny, nz;
  float u, v;
};
static_assert(sizeof(LitVertex) == 32);

class Scene : public SampleScene {
 public:
  explicit Scene(IDirect3DDevice8* device);

  void render(int frame) override;
  int draws_per_frame() const override;

 private:
  void set_fixed_state();
  void draw_cube_grid(int frame);
  void draw_torus(int frame);
  void draw_translucent_quad();
  void draw_hud();

  IDirect3DDevice8* device_;
  ComPtr<IDirect3DTexture8> checker_;
  ComPtr<IDirect3DVertexBuffer8> cube_;
  std::vector<LitVertex> torus_vertices_;
  std::vector<uint16_t> torus_indices_;
};

}  // namespace vorla::demo
