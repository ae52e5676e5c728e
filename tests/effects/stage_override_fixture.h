#pragma once
// The shader model 2/3 draw fixture with one red triangle over the whole
// target and draws of any program over it, for the tests of stage
// overrides and program effect draws.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "runtime/vk/shader23_resources.h"
#include "tests/vk/shader23_draw_fixture.h"

namespace vorla::vk::testing {

using Attempt = PrimitiveRenderer::ShaderDrawAttempt23;
using Program = std::shared_ptr<PrimitiveRenderer::ShaderProgram23>;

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

class StageOverrideFixture : public Shader23DrawFixture {
 protected:
  void SetUp() override {
    Shader23DrawFixture::SetUp();
    if (HasFatalFailure()) return;
    base_ = program_;
    const float red[4] = {1, 0, 0, 1};
    geometry_ = buffer_geometry(red);
  }
  void TearDown() override {
    base_.reset();
    geometry_ = {};
    Shader23DrawFixture::TearDown();
  }

  Shader23DrawRequest request(const Program& program, uint64_t extra_set = 0) {
    Shader23DrawRequest built = Shader23DrawFixture::request(geometry_);
    built.program = program;
    built.extra_set = extra_set;
    return built;
  }
  Attempt draw(const Program& program, uint64_t extra_set = 0) {
    return renderer_->attempt_shader23_geometry(request(program, extra_set));
  }

  // The centre pixel after `program` drew over a black target.
  Bgra drawn_by(const Program& program, uint64_t extra_set = 0) {
    EXPECT_TRUE(clear_all(0xFF000000u)) << log();
    EXPECT_EQ(draw(program, extra_set), Attempt::Drawn) << log();
    return read_back()[(kSize / 2) * kSize + kSize / 2];
  }

  static std::shared_ptr<int> owner() { return std::make_shared<int>(0); }

  // The fixture's program, which the tests override.
  Program base_;
  // One red triangle over the whole target.
  PrimitiveRenderer::ShaderGeometry23 geometry_;
};

}  // namespace vorla::vk::testing
