/*
 * Prepares and draws one known picture for tests that swap shader stages: a program assembled from
 * shader tokens, an oversized red triangle, and GLSL texts that give other colours. SetUp builds
 * the program, uniforms and vertex buffer; request() joins them into one draw, draw() attempts it,
 * and drawn_by() clears, draws and reads back a pixel. A request holds raw pointers into the
 * fixture, so it must not outlive the test.
 */
#pragma once
// A lavapipe session with a shader model 2/3 program (a pass-through
// vertex stage and the interpolated colour) and one red triangle over the
// whole target, for the tests of stage overrides and program effect draws.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/vk/shader23_resources.h"
#include "tests/shader/token_builder.h"
#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk::testing {

using namespace vorla::shader::testing;
using Attempt = PrimitiveRenderer::ShaderDrawAttempt23;
using Program = std::shared_ptr<PrimitiveRenderer::ShaderProgram23>;

inline constexpr uint32_t kUsagePosition = 0;
inline constexpr uint32_t kUsageColor = 10;

inline constexpr char kGreenFragment[] =
    "#version 450\n"
    "layout(location=0) out vec4 color;\n"
    "void main(){ color = vec4(0.0, 1.0, 0.0, 1.0); }\n";

// The colour of set 1, binding 0.
inline constexpr char kExtraSetFragment[] =
    "#version 450\n"
    "layout(std140,set=1,binding=0) uniform Extra { vec4 tint; } extra;\n"
    "layout(location=0) out vec4 color;\n"
    "void main(){ color = extra.tint; }\n";

// vs_2_0: position from v0, colour from v1.
inline ShaderTokens pass_through_vertex() {
  ShaderTokens t(vs(2, 0));
  t.ins2(op::kDcl, {dcl_usage(kUsagePosition), dst(kInput, 0)})
      .ins2(op::kDcl, {dcl_usage(kUsageColor), dst(kInput, 1)})
      .ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)})
      .ins2(op::kMov, {dst(kColorOut, 0), src(kInput, 1)});
  return t.end();
}

// ps_2_0: the interpolated colour.
inline ShaderTokens colour_pixel() {
  ShaderTokens t(ps(2, 0));
  t.ins2(op::kDcl, {0x80000000u, dst(kInput, 0)}).ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 0)});
  return t.end();
}

class StageOverrideFixture : public RendererDrawFixture {
 protected:
  // Bytes from one vertex to the next, room for sixteen 16-byte registers. Position sits at offset
  // 0 and colour at 16; the rest stays zero.
  static constexpr uint32_t kRegisters = 256;

  void SetUp() override {
    RendererDrawFixture::SetUp();
    if (HasFatalFailure()) return;
    base_ = renderer_->create_shader_program23_words(pass_through_vertex().tokens(), colour_pixel().tokens(), {});
    ASSERT_TRUE(base_) << log();
    textures_set_ = renderer_->create_shader_textures23({});
    ASSERT_TRUE(textures_set_);
    uniforms_ = std::make_unique<shader::ShaderUniforms23>();
    const float clip[4] = {1.0f, -1.0f, 0.0f, 0.0f};
    std::memcpy(uniforms_->clip_scale_bias, clip, sizeof(clip));
    // One red triangle over the whole target in the register form.
    std::vector<uint8_t> bytes(3 * kRegisters);
    // The edge between the second and third corners is x + y = 2, which touches the corner (1, 1),
    // so the whole square from -1 to 1 lies inside the triangle.
    const float corners[3][4] = {{-1, -1, 0.5f, 1}, {3, -1, 0.5f, 1}, {-1, 3, 0.5f, 1}};
    const float red[4] = {1, 0, 0, 1};
    for (int i = 0; i < 3; ++i) {
      std::memcpy(&bytes[i * kRegisters], corners[i], 16);
      std::memcpy(&bytes[i * kRegisters + 16], red, 16);
    }
    vertices_ = renderer_->create_resident_buffer(static_cast<uint32_t>(bytes.size()), 0);
    ASSERT_TRUE(vertices_);
    std::memcpy(vertices_->mapped, bytes.data(), bytes.size());
    geometry_.streams[0] = {vertices_, kRegisters, 0};
    geometry_.count = 3;
  }
  // Resources made by the renderer are released before the base fixture's TearDown. After a test
  // that already reset them, these calls do nothing.
  void TearDown() override {
    base_.reset();
    textures_set_.reset();
    vertices_.reset();
    geometry_ = {};
    RendererDrawFixture::TearDown();
  }

  // An extra_set of 0 means that no second descriptor set is given; a program that needs one is
  // then reported as not drawable.
  Shader23DrawRequest request(const Program& program, uint64_t extra_set = 0) {
    Shader23DrawRequest built;
    built.geometry = &geometry_;
    built.program = program;
    built.vertex_uniforms = uniforms_.get();
    built.pixel_uniforms = uniforms_.get();
    built.viewport = {0, 0, kSize, kSize};
    built.state = &state_;
    built.textures = textures_set_;
    built.extra_set = extra_set;
    return built;
  }
  Attempt draw(const Program& program, uint64_t extra_set = 0) {
    return renderer_->attempt_shader23_geometry(request(program, extra_set));
  }

  // The centre pixel after `program` drew over a black target.
  Bgra drawn_by(const Program& program, uint64_t extra_set = 0) {
    // EXPECT is used because ASSERT needs a function returning void. After a failure the pixel is
    // still read, so its value then proves nothing.
    EXPECT_TRUE(clear_all(0xFF000000u)) << log();
    EXPECT_EQ(draw(program, extra_set), Attempt::Drawn) << log();
    return read_back()[(kSize / 2) * kSize + kSize / 2];
  }

  // Override creation refuses a null owner; the number inside has no meaning for the tests.
  static std::shared_ptr<int> owner() { return std::make_shared<int>(0); }

  Program base_;
  std::shared_ptr<PrimitiveRenderer::ShaderTextures23> textures_set_;
  std::unique_ptr<shader::ShaderUniforms23> uniforms_;
  std::shared_ptr<PrimitiveRenderer::Buffer> vertices_;
  PrimitiveRenderer::ShaderGeometry23 geometry_;
  DrawStateA state_;
};

}  // namespace vorla::vk::testing
