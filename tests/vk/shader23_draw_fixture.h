#pragma once
// A lavapipe session with a shader model 2/3 program from token streams (a
// pass-through vertex stage and the interpolated colour), an empty sampled
// set and the uniform blocks, and the register-form geometry and draw
// requests the shader model 2/3 draw tests build on.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/vk/shader23_resources.h"
#include "tests/vk/renderer_draw_fixture.h"
#include "tests/vk/shader23_test_programs.h"

namespace vorla::vk::testing {

class Shader23DrawFixture : public RendererDrawFixture {
 protected:
  static constexpr uint32_t kRegisters = 256;

  void SetUp() override {
    RendererDrawFixture::SetUp();
    if (HasFatalFailure()) return;
    program_ = renderer_->create_shader_program23_words(vorla::shader::testing::pass_through_vertex().tokens(),
                                                        vorla::shader::testing::colour_pixel().tokens(), {});
    ASSERT_TRUE(program_) << log();
    textures_set_ = renderer_->create_shader_textures23({});
    ASSERT_TRUE(textures_set_);
    vertex_uniforms_ = std::make_unique<shader::ShaderUniforms23>();
    pixel_uniforms_ = std::make_unique<shader::ShaderUniforms23>();
    const float clip[4] = {1.0f, -1.0f, 0.0f, 0.0f};
    std::memcpy(vertex_uniforms_->clip_scale_bias, clip, sizeof(clip));
  }
  void TearDown() override {
    program_.reset();
    textures_set_.reset();
    buffers_.clear();
    RendererDrawFixture::TearDown();
  }

  // One triangle over the whole target in the register form: v0 position,
  // v1 colour.
  std::vector<uint8_t> register_vertices(const float (&colour)[4]) {
    std::vector<uint8_t> bytes(3 * kRegisters);
    const float corners[3][4] = {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}};
    for (int i = 0; i < 3; ++i) {
      std::memcpy(&bytes[i * kRegisters], corners[i], 16);
      std::memcpy(&bytes[i * kRegisters + 16], colour, 16);
    }
    return bytes;
  }

  std::shared_ptr<PrimitiveRenderer::Buffer> vertex_buffer(const std::vector<uint8_t>& bytes) {
    auto buffer = renderer_->create_resident_buffer(static_cast<uint32_t>(bytes.size()), 0);
    EXPECT_TRUE(buffer);
    if (!buffer) return buffer;
    std::memcpy(buffer->mapped, bytes.data(), bytes.size());
    buffers_.push_back(buffer);
    return buffer;
  }

  Shader23DrawRequest request(const PrimitiveRenderer::ShaderGeometry23& geometry) {
    Shader23DrawRequest draw;
    draw.geometry = &geometry;
    draw.program = program_;
    draw.vertex_uniforms = vertex_uniforms_.get();
    draw.pixel_uniforms = pixel_uniforms_.get();
    draw.viewport = {0, 0, kSize, kSize};
    draw.state = &state_;
    draw.textures = textures_set_;
    return draw;
  }

  PrimitiveRenderer::ShaderGeometry23 buffer_geometry(const float (&colour)[4]) {
    PrimitiveRenderer::ShaderGeometry23 geometry;
    geometry.streams[0] = {vertex_buffer(register_vertices(colour)), kRegisters, 0};
    geometry.count = 3;
    return geometry;
  }

  std::shared_ptr<PrimitiveRenderer::ShaderProgram23> program_;
  std::shared_ptr<PrimitiveRenderer::ShaderTextures23> textures_set_;
  std::unique_ptr<shader::ShaderUniforms23> vertex_uniforms_;
  std::unique_ptr<shader::ShaderUniforms23> pixel_uniforms_;
  DrawStateA state_;
  std::vector<std::shared_ptr<PrimitiveRenderer::Buffer>> buffers_;
};

}  // namespace vorla::vk::testing
