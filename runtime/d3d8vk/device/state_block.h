#pragma once
// The contents of a state block, and of the recording between
// BeginStateBlock and EndStateBlock: exactly the entries it was given, each
// with the value it holds. Buffers and textures are held by internal
// references, so a block keeps alive what the game has released.

#include <d3d8.h>

#include <array>
#include <cstdint>
#include <map>
#include <utility>

#include "runtime/d3d8vk/device/fixed_state.h"
#include "runtime/d3d8vk/device/shader_block_state.h"

namespace vorla::vk {

struct StateBlockStream {
  InternalRef<BufferResource> buffer;
  uint32_t stride = 0;
  bool set = false;
};

struct StateBlockIndices {
  InternalRef<BufferResource> buffer;
  uint32_t base_vertex_index = 0;
  bool set = false;
};

struct StateBlockTexture {
  InternalRef<TextureResource> texture;
  bool set = false;
};

struct StateBlockRecord {
  std::map<uint32_t, uint32_t> render_states;
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> stage_states;  // (stage, state)
  std::map<uint32_t, D3DMATRIX> transforms;
  std::map<uint32_t, ClipPlane> clip_planes;
  D3DVIEWPORT8 viewport{};
  bool viewport_set = false;
  ShaderBlockState shader;
  D3DMATERIAL8 material{};
  bool material_set = false;
  std::map<uint32_t, D3DLIGHT8> lights;
  std::map<uint32_t, bool> light_enables;
  std::array<StateBlockStream, kStreamCount> streams;
  StateBlockIndices indices;
  std::array<StateBlockTexture, kTextureStages> textures;
};

}  // namespace vorla::vk
