#pragma once
// A grid of small textured quads, one draw each, covering the target. Each
// draw sets its own world transform and a texture other than the previous
// draw's, the pattern that makes a game's per-draw cost show. The matrices
// are made once, so a frame spends its time in Direct3D 8 calls alone.

#include <d3d8.h>

#include <array>
#include <vector>

#include "samples/common/com_ptr.h"
#include "samples/common/sample_main.h"

namespace vorla::demo {

class ManyDrawsScene : public SampleScene {
 public:
  ManyDrawsScene(IDirect3DDevice8* device, int draws);

  void render(int frame) override;
  int draws_per_frame() const override { return static_cast<int>(worlds_.size()); }

 private:
  static constexpr size_t kTextures = 8;

  IDirect3DDevice8* device_;
  std::array<ComPtr<IDirect3DTexture8>, kTextures> textures_;
  ComPtr<IDirect3DVertexBuffer8> quad_;
  std::vector<D3DMATRIX> worlds_;
};

}  // namespace vorla::demo
