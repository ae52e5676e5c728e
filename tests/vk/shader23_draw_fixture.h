#pragma once
// A lavapipe session with a shader model 2/3 program from token streams (a
// pass-through vertex stage and the interpolated colour), an empty sampled
// set and the uniform blocks, and the register-form geometry and draw
// requests the shader model 2/3 draw tests build on. The kit alone serves
// fixtures with a session of their own.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/vk/shader23_resources.h"
#include "tests/vk/renderer_draw_fixture.h"
#include "tests/vk/shader23_test_programs.h"

namespace vorla::vk::testing {

// The program, its sets and uniforms, and register-form geometry over a
// renderer's session whose target is `size` pixels square.
class Shader23DrawKit {
 protected:
  static constexpr uint32_t kRegisters = 256;

  // The program is empty when the renderer could not link it.
  void set_up_shader23(PrimitiveRenderer& renderer, uint32_t size) {
    draw_renderer_ = &renderer;
    draw_size_ = size;
    program_ = renderer.create_shader_program23_words(vorla::shader::testing::pass_through_vertex().tokens(),
                                                      vorla::shader::testing::colour_pixel().tokens(), {});
    textures_set_ = renderer.create_shader_textures23({});
    EXPECT_TRUE(textures_set_);
    vertex_uniforms_ = std::make_unique<shader::ShaderUniforms23>();
    pixel_uniforms_ = std::make_unique<shader::ShaderUniforms23>();
    const float clip[4] = {1.0f, -1.0f, 0.0f, 0.0f};
    std::memcpy(vertex_uniforms_->clip_scale_bias, clip, sizeof(clip));
  }
  void tear_down_shader23() {
    program_.reset();
    textures_set_.reset();
    buffers_.clear();
  }

  // Triangles of clip positions in the register form: v0 position, v1
  // colour.
  static std::vector<uint8_t> register_vertices(const std::vector<std::array<float, 4>>& positions,
                                                const float (&colour)[4]) {
    std::vector<uint8_t> bytes(positions.size() * kRegisters);
    for (size_t i = 0; i < positions.size(); ++i) {
      std::memcpy(&bytes[i * kRegisters], positions[i].data(), 16);
      std::memcpy(&bytes[i * kRegisters + 16], colour, 16);
    }
    return bytes;
  }
  // One triangle over the whole target.
  static std::vector<uint8_t> register_vertices(const float (&colour)[4]) {
    return register_vertices({{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}}, colour);
  }

  std::shared_ptr<PrimitiveRenderer::Buffer> vertex_buffer(const std::vector<uint8_t>& bytes) {
    auto buffer = draw_renderer_->create_resident_buffer(static_cast<uint32_t>(bytes.size()), 0);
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
    const float size = static_cast<float>(draw_size_);
    draw.viewport = {0, 0, size, size};
    draw.state = &state_;
    draw.textures = textures_set_;
    return draw;
  }

  PrimitiveRenderer::ShaderGeometry23 buffer_geometry(const std::vector<uint8_t>& bytes) {
    PrimitiveRenderer::ShaderGeometry23 geometry;
    geometry.streams[0] = {vertex_buffer(bytes), kRegisters, 0};
    geometry.count = static_cast<uint32_t>(bytes.size() / kRegisters);
    return geometry;
  }
  PrimitiveRenderer::ShaderGeometry23 buffer_geometry(const float (&colour)[4]) {
    return buffer_geometry(register_vertices(colour));
  }

  std::shared_ptr<PrimitiveRenderer::ShaderProgram23> program_;
  std::shared_ptr<PrimitiveRenderer::ShaderTextures23> textures_set_;
  std::unique_ptr<shader::ShaderUniforms23> vertex_uniforms_;
  std::unique_ptr<shader::ShaderUniforms23> pixel_uniforms_;
  DrawStateA state_;
  std::vector<std::shared_ptr<PrimitiveRenderer::Buffer>> buffers_;

 private:
  PrimitiveRenderer* draw_renderer_ = nullptr;
  uint32_t draw_size_ = 0;
};

class Shader23DrawFixture : public RendererDrawFixture, protected Shader23DrawKit {
 protected:
  void SetUp() override {
    RendererDrawFixture::SetUp();
    if (HasFatalFailure()) return;
    set_up_shader23(*renderer_, kSize);
    ASSERT_TRUE(program_) << log();
  }
  void TearDown() override {
    tear_down_shader23();
    RendererDrawFixture::TearDown();
  }
};

}  // namespace vorla::vk::testing
