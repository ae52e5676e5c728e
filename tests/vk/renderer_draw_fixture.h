#pragma once
// A probe session of the renderer on the machine's Vulkan driver with a
// frame recording, and the pieces the draw tests build scenes from: vertex
// quads, fixed-function constants for the common stage set-ups, texture
// binding and the read-back of the backbuffer.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk::testing {

// Direct3D texture stage operations and arguments as the combiner reads them.
inline constexpr uint32_t kOpDisable = 1;
inline constexpr uint32_t kOpSelectArg1 = 2;
inline constexpr uint32_t kOpModulate = 4;
inline constexpr uint32_t kOpAddSigned = 8;
inline constexpr uint32_t kArgDiffuse = 0;
inline constexpr uint32_t kArgTexture = 2;
inline constexpr uint32_t kArgTextureFactor = 3;

// One backbuffer pixel as stored: B8G8R8A8.
struct Bgra {
  uint8_t b, g, r, a;
};

class RendererDrawFixture : public RendererFixture {
 public:
  static constexpr uint32_t kSize = 8;

 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
  }
  void TearDown() override {
    textures_.clear();
    RendererFixture::TearDown();
  }

  static Vertex vertex(float x, float y, uint32_t diffuse = 0xFFFFFFFFu, float z = 0.5f, float w = 1.0f) {
    Vertex v{};
    v.position[0] = x;
    v.position[1] = y;
    v.position[2] = z;
    v.position[3] = w;
    v.diffuse = diffuse;
    return v;
  }

  // Two triangles over (x0, y0) - (x1, y1), texture coordinates 0 to 1.
  static std::vector<Vertex> quad(float x0, float y0, float x1, float y1, const Vertex& base) {
    std::vector<Vertex> vertices;
    for (auto [x, y, u, v] : {std::array{x0, y0, 0.0f, 0.0f}, {x1, y0, 1.0f, 0.0f}, {x0, y1, 0.0f, 1.0f},
                              {x1, y0, 1.0f, 0.0f}, {x1, y1, 1.0f, 1.0f}, {x0, y1, 0.0f, 1.0f}}) {
      Vertex corner = base;
      corner.position[0] = x;
      corner.position[1] = y;
      corner.texcoords[0][0] = u;
      corner.texcoords[0][1] = v;
      vertices.push_back(corner);
    }
    return vertices;
  }

  // Pre-transformed vertices with a diffuse colour and one texture set;
  // stage 0 selects the diffuse colour and alpha, stage 1 ends the cascade.
  static Constants pre_transformed() {
    Constants constants;
    init_fixed_function_constants(constants);
    constants.state.viewport[2] = kSize;
    constants.state.viewport[3] = kSize;
    constants.state.flags[0] = kDrawPreTransformed | kDrawHasDiffuse | (1u << kDrawTexcoordCountShift);
    set_stage(constants, 0, kOpSelectArg1, kArgDiffuse, kArgDiffuse, kOpSelectArg1, kArgDiffuse, kArgDiffuse);
    constants.fixed.stages[1].color[0] = kOpDisable;
    constants.fixed.stages[1].alpha[0] = kOpDisable;
    return constants;
  }

  // Transformed vertices whose positions are clip coordinates.
  static Constants transformed() {
    Constants constants = pre_transformed();
    constants.state.flags[0] &= ~kDrawPreTransformed;
    for (int i = 0; i < 4; ++i) {
      constants.state.transform[i * 5] = 1.0f;
      constants.fixed.world_view[i * 5] = 1.0f;
    }
    return constants;
  }

  static void set_stage(Constants& constants, uint32_t stage, uint32_t color_op, uint32_t color_arg1,
                        uint32_t color_arg2, uint32_t alpha_op, uint32_t alpha_arg1, uint32_t alpha_arg2) {
    TextureStageWords& words = constants.fixed.stages[stage];
    words.color[0] = color_op;
    words.color[1] = color_arg1;
    words.color[2] = color_arg2;
    words.alpha[0] = alpha_op;
    words.alpha[1] = alpha_arg1;
    words.alpha[2] = alpha_arg2;
  }

  // A texture of one level from rows of `bytes`, kept alive by the fixture.
  std::shared_ptr<ImageResource> texture(uint32_t d3d_format, uint32_t width, uint32_t height, uint32_t row_pitch,
                                         std::vector<uint8_t> bytes) {
    const ImagePixels level{width, height, row_pitch, std::move(bytes)};
    std::shared_ptr<ImageResource> image = renderer_->create_texture(d3d_format, &level, 1, false);
    if (image) textures_.push_back(image);
    return image;
  }

  // Binds `image` to stage 0 (and marks the stage bound in the constants)
  // or, without one, eight empty stages.
  bool bind_stage0(const std::shared_ptr<ImageResource>& image, Constants* constants = nullptr,
                   SamplerKey key = SamplerKey{}) {
    std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages> images{};
    std::array<SamplerKey, PrimitiveRenderer::kTextureStages> keys{};
    images[0] = image;
    keys[0] = key;
    if (constants != nullptr && image) {
      constants->fixed.stages[0].parameters[2] = 1;
      constants->state.flags[1] = 1;
    }
    return renderer_->bind_textures(images, keys, nullptr, 0);
  }

  bool clear_all(uint32_t argb) {
    PrimitiveRenderer::ClearRequest request;
    request.flags = 1;
    request.color = argb;
    request.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
    return renderer_->clear(request);
  }

  // The backbuffer after the recorded work has run; the download waits for
  // the frame, so a new one is begun.
  std::vector<Bgra> read_back() {
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({renderer_->backbuffer(), 0, 0}, pixels)) << log();
    EXPECT_TRUE(renderer_->begin_frame()) << log();
    std::vector<Bgra> out(size_t{kSize} * kSize);
    for (uint32_t y = 0; y < kSize && !pixels.bytes.empty(); ++y)
      for (uint32_t x = 0; x < kSize; ++x)
        std::memcpy(&out[y * kSize + x], &pixels.bytes[y * pixels.row_pitch + x * 4], 4);
    return out;
  }

  std::vector<std::shared_ptr<ImageResource>> textures_;
};

inline bool close_to(uint8_t value, int expected, int tolerance = 1) {
  return value >= expected - tolerance && value <= expected + tolerance;
}

}  // namespace vorla::vk::testing
