// Reference pictures: the reference scenes built by hand as renderer records
// and drawn by the renderer on the machine's Vulkan driver, against the same
// scenes drawn by the system's own Direct3D 8. On failure both frames and
// their difference are written as PNG beside the test program.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>

#include "tests/vk/reference_scenes.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using namespace testing::reference;

// Draws each scene with the renderer and reads the picture back. SetUp opens the session and the
// first frame, and draw_with_renderer records into whatever frame is open, so the caller must
// begin a new one before each further scene.
class RendererReferenceTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    testing::RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    ASSERT_TRUE(renderer_->initialize_session(kSize, kSize, nullptr)) << log();
    ASSERT_TRUE(renderer_->begin_frame()) << log();
  }

  // The scene as renderer records: the same vertices, stages and states.
  Frame draw_with_renderer(const Scene& scene) {
    PrimitiveRenderer::ClearRequest clear;
    clear.flags = 1;
    clear.color = scene.clear;
    clear.rectangles.push_back({0, 0, static_cast<int32_t>(kSize), static_cast<int32_t>(kSize)});
    EXPECT_TRUE(renderer_->clear(clear)) << log();

    Constants constants;
    init_fixed_function_constants(constants);
    constants.state.viewport[2] = kSize;
    constants.state.viewport[3] = kSize;
    // The vertices are already in screen coordinates, so no transform is wanted. The shifted 1
    // says that each vertex carries one set of texture coordinates.
    constants.state.flags[0] = kDrawPreTransformed | kDrawHasDiffuse | kDrawHasSpecular | (1u << kDrawTexcoordCountShift);
    TextureStageWords& stage0 = constants.fixed.stages[0];
    // Empty texels mean an untextured scene: stage 0 then passes the diffuse colour through
    // instead of modulating it with a texture.
    const bool textured = !scene.texels.empty();
    const uint32_t argument = textured ? 2u : 0u;  // texture : diffuse
    const uint32_t operation = textured ? 4u : 2u;  // modulate : select argument 1
    stage0.color[0] = stage0.alpha[0] = operation;
    stage0.color[1] = stage0.alpha[1] = argument;
    stage0.color[2] = stage0.alpha[2] = 0;
    stage0.parameters[2] = textured ? 1 : 0;
    constants.fixed.stages[1].color[0] = constants.fixed.stages[1].alpha[0] = 1;  // disable
    if (scene.fog) {
      constants.fixed.fog[0] = 1;  // enabled, no vertex or table mode: the specular alpha
      constants.fixed.fog[3] = scene.fog_color;
    }
    DrawStateA state;
    state.blend_enable = scene.blend ? 1 : 0;
    state.source_blend = 5;
    state.destination_blend = 6;

    std::array<std::shared_ptr<ImageResource>, PrimitiveRenderer::kTextureStages> images{};
    std::array<SamplerKey, PrimitiveRenderer::kTextureStages> keys{};
    if (textured) {
      // Two pixels of 4 bytes make a row of 8, and two rows make 16 bytes. The copy below takes
      // all 16, so a textured scene must supply at least that much.
      ImagePixels level{2, 2, 8, std::vector<uint8_t>(16)};
      std::memcpy(level.bytes.data(), scene.texels.data(), 16);
      images[0] = renderer_->create_texture(kD3dFormatA8R8G8B8, &level, 1, false);
      EXPECT_TRUE(images[0]) << log();
      constants.state.flags[1] = 1;
    }
    // Called for untextured scenes too, with null images in all slots, as the scenes share one
    // renderer and an earlier one may have bound a texture.
    EXPECT_TRUE(renderer_->bind_textures(images, keys, nullptr, 0)) << log();
    // One draw for each quad, in the scene's order, which decides the result where blended quads
    // overlap.
    for (const QuadRecord& q : scene.quads) {
      const auto vertices = corners<Vertex>(q, [](float x, float y, float u, float v, const QuadRecord& r) {
        Vertex vertex{};
        vertex.position[0] = x;
        vertex.position[1] = y;
        vertex.position[2] = 0.5f;
        vertex.position[3] = 1.0f;
        vertex.diffuse = r.diffuse;
        vertex.specular = r.specular;
        vertex.texcoords[0][0] = u;
        vertex.texcoords[0][1] = v;
        return vertex;
      });
      EXPECT_TRUE(renderer_->draw(vertices, constants, state, std::nullopt, nullptr)) << log();
    }
    ImagePixels pixels;
    EXPECT_TRUE(renderer_->download_image({renderer_->backbuffer(), 0, 0}, pixels)) << log();
    Frame frame(size_t{kSize} * kSize, 0);
    // Rows are copied one at a time because row_pitch may be larger than kSize * 4. If the
    // download gave no bytes the loop does not run and the frame stays zero.
    for (uint32_t y = 0; y < kSize && !pixels.bytes.empty(); ++y)
      std::memcpy(&frame[y * kSize], &pixels.bytes[y * pixels.row_pitch], kSize * 4);
    return frame;
  }
};

TEST_F(RendererReferenceTest, ScenesMatchTheSystemDirect3D8) {
  for (const Scene& scene : kScenes) {
    SCOPED_TRACE(scene.name);
    Frame theirs;
    if (const auto failure = draw_with_system_direct3d(scene, theirs))
      FAIL() << "the system Direct3D 8 did not draw: " << *failure;
    const Frame ours = draw_with_renderer(scene);
    // draw_with_renderer returns a value and can only record failures, so the test stops here
    // before comparing a picture that was not properly drawn.
    ASSERT_FALSE(HasFailure());
    // SetUp began a frame for the first scene only; this one is for the next scene.
    ASSERT_TRUE(renderer_->begin_frame()) << log();
    expect_frames_agree(scene, ours, theirs);
  }
}

}  // namespace
}  // namespace vorla::vk
