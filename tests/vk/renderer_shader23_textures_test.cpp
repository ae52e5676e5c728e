// Shader model 2/3 texture sets on a renderer session: the refusals, the
// live-set bound, fallback images of unbound slots, rebuilding only the
// dirty slots of a previous set, and the sampler states the path takes.

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "runtime/vk/shader23_resources.h"
#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk {
namespace {

using vorla::vk::testing::count_lines;
using Textures = std::shared_ptr<PrimitiveRenderer::ShaderTextures23>;

// The Direct3D 9 number of this format; the upload log in the texture tests shows the same 21 as
// ARGB8.
constexpr uint32_t kA8R8G8B8 = 21;

class Shader23TexturesTest : public testing::RendererDrawFixture {
 protected:
  // Copies the colour in the host's byte order: on a little-endian machine 0xFF102030 becomes the
  // bytes 30 20 10 FF, which is blue, green, red, alpha as Direct3D lays this format out. The
  // pitch of 4 is one texel, the whole row.
  std::shared_ptr<ImageResource> texel(uint32_t argb) {
    std::vector<uint8_t> bytes(4);
    std::memcpy(bytes.data(), &argb, 4);
    return texture(kA8R8G8B8, 1, 1, 4, bytes);
  }
  Textures make(const Shader23TexturesRequest& request) { return renderer_->create_shader_textures23(request); }
};

TEST_F(Shader23TexturesTest, MalformedRequestsAreRefusedWithoutALine) {
  Shader23TexturesRequest overlap;
  // Slot 2 stands in both masks, so the request asks for two different fallbacks in one place.
  overlap.white_fallback_mask = 0b0110;
  overlap.black_fallback_mask = 0b0100;
  EXPECT_FALSE(make(overlap));
  Shader23TexturesRequest bit20;
  // Slots are numbered 0 to 19, so bit 20 is the first that names no slot.
  bit20.cube_mask = 1u << 20;
  EXPECT_FALSE(make(bit20));
  // One record short of the twenty slots. Requests that leave the residency empty are accepted
  // elsewhere, so it is the wrong length that is refused here.
  const std::vector<ImageResidency> nineteen(19);
  Shader23TexturesRequest short_span;
  short_span.residency = nineteen;
  EXPECT_FALSE(make(short_span));
  Access::set_ready(*renderer_, false);
  EXPECT_FALSE(make({}));
  // Ready again, so that the acceptance at the end shows the renderer itself was able to make a
  // set all along.
  Access::set_ready(*renderer_, true);
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 textures"), 0u) << log();
  EXPECT_EQ(Access::shader23_texture_sets(*renderer_), 0u);
  EXPECT_TRUE(make({})) << "twenty unbound slots";
}

TEST_F(Shader23TexturesTest, SixtyFifthLiveSetIsRefusedUntilOneIsDestroyed) {
  std::vector<Textures> alive;
  for (int i = 0; i < 64; ++i) {
    // The vector keeps each set alive. A set dropped at once would give its place back and the
    // bound would not be reached.
    alive.push_back(make({}));
    ASSERT_TRUE(alive.back()) << i;
  }
  EXPECT_FALSE(make({}));
  // Drops the last reference to one set, which takes the count from 64 to 63 and lets the next
  // request have the 64th place.
  alive.pop_back();
  EXPECT_EQ(Access::shader23_texture_sets(*renderer_), 63u);
  EXPECT_TRUE(make({})) << "a destroyed set frees its place";
}

TEST_F(Shader23TexturesTest, UnboundSlotsTakeTheirFallbackImages) {
  Shader23TexturesRequest request;
  // The shift binds tighter than the or: white goes to slots 0 and 16, black to slots 1 and 2, and
  // slot 2 is also a cube. The bound mask below is the union of these, so a slot with a fallback
  // counts as bound.
  request.white_fallback_mask = 0b1 | 1u << 16;
  request.black_fallback_mask = 0b110;
  request.cube_mask = 0b100;
  const Textures set = make(request);
  ASSERT_TRUE(set) << log();
  EXPECT_EQ(set->images[0], renderer_->fallback_image(false, false, false));
  EXPECT_EQ(set->images[1], renderer_->fallback_image(true, false, false));
  EXPECT_EQ(set->images[2], renderer_->fallback_image(true, true, false));
  EXPECT_EQ(set->images[2]->description.cube, 1);
  EXPECT_EQ(set->images[16], renderer_->fallback_image(false, false, true)) << "vertex slots: alpha 0";
  EXPECT_FALSE(set->images[3]) << "in neither fallback mask";
  EXPECT_FALSE(set->samplers[3]);
  EXPECT_EQ(set->bound_mask, 0b111u | 1u << 16);
  EXPECT_EQ(set->identities[0][0], set->images[0]->id);
  EXPECT_EQ(set->identities[3], (std::array<uint64_t, 2>{}));
}

TEST_F(Shader23TexturesTest, PreviousSetIsCopiedAndOnlyDirtySlotsRebuilt) {
  Shader23TexturesRequest request;
  request.images[0] = texel(0xFF102030u);
  request.images[5] = texel(0xFF405060u);
  const Textures first = make(request);
  ASSERT_TRUE(first) << log();
  EXPECT_EQ(first->bound_mask, 0b100001u);

  Shader23TexturesRequest unchanged;
  unchanged.previous = first;
  unchanged.dirty_mask = 0;
  // Read after `first` was made, so that the comparison below covers the copy alone. The reuse
  // counter has no such baseline: `first` had no previous set to take slots from, so the twenty
  // come from the copy.
  const uint64_t rebuilt = Access::shader23_slots_rebuilt(*renderer_);
  const Textures copy = make(unchanged);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->images, first->images) << "the request's empty images are not read";
  EXPECT_EQ(copy->samplers, first->samplers);
  EXPECT_EQ(copy->bound_mask, first->bound_mask);
  EXPECT_GT(copy->revision, first->revision);
  EXPECT_EQ(Access::shader23_slots_rebuilt(*renderer_), rebuilt);
  EXPECT_EQ(Access::shader23_slots_reused(*renderer_), 20u);

  Shader23TexturesRequest dirty = unchanged;
  // Clears slot 0 and carries slot 5 over, so the mask goes from 0b100001 to 0b100000. The
  // previous set came along when `unchanged` was copied.
  dirty.dirty_mask = 0b1;
  const Textures partial = make(dirty);
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->images[0]) << "slot 0 rebuilt from the request, which binds nothing";
  EXPECT_EQ(partial->images[5], first->images[5]);
  EXPECT_EQ(partial->bound_mask, 0b100000u);
}

TEST_F(Shader23TexturesTest, OnlyPointLinearAndStandardBordersAreSampled) {
  const std::shared_ptr<ImageResource> image = texel(0xFFFFFFFFu);
  struct Case {
    const char* name;
    SamplerKey key;
    bool accepted;
  };
  SamplerKey border;
  border.address_u = 4;
  std::vector<Case> cases;
  for (uint32_t colour : {0x00000000u, 0xFF000000u, 0xFFFFFFFFu}) {
    // Each case holds its own copy of the key, so the one `border` can be changed for the next
    // case.
    border.border_color = colour;
    cases.push_back({"standard border", border, true});
  }
  border.border_color = 0x80808080u;
  cases.push_back({"grey border", border, false});
  SamplerKey wrap_grey;
  wrap_grey.border_color = 0x80808080u;
  cases.push_back({"border colour without border addressing", wrap_grey, true});
  SamplerKey anisotropic;
  anisotropic.min_filter = 3;
  cases.push_back({"anisotropic", anisotropic, false});
  SamplerKey mirror_once;
  mirror_once.address_v = 5;
  cases.push_back({"mirror once", mirror_once, false});
  SamplerKey linear;
  linear.mag_filter = linear.min_filter = linear.mip_filter = 2;
  cases.push_back({"trilinear", linear, true});

  for (const Case& c : cases) {
    Shader23TexturesRequest request;
    request.images[3] = image;
    request.keys[3] = c.key;
    // An accepted set dies at the end of this statement, which is why the count of live sets is
    // zero after the loop.
    EXPECT_EQ(static_cast<bool>(make(request)), c.accepted) << c.name;
  }
  // The log folds the repeats of one line into the first.
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 textures: Modern sampler state is outside the implemented "
                               "point/linear and standard-border subset"),
            1u)
      << log();
  EXPECT_EQ(Access::shader23_texture_sets(*renderer_), 0u) << "refused sets are not counted alive";
}

TEST_F(Shader23TexturesTest, ForeignImageAndExhaustedRevisionAreRefusedWithTheirLines) {
  const std::shared_ptr<ImageResource> image = texel(0xFFFFFFFFu);
  // The image is sound apart from its session, so this mismatch alone causes the refusal.
  image->session += 1;
  Shader23TexturesRequest request;
  request.images[0] = image;
  EXPECT_FALSE(make(request));
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 textures: Foreign or incompatible modern sampled image"), 1u);
  image->session -= 1;

  // One below the highest 64-bit value, which the next set takes. One more step would wrap to 0
  // and break the rule that a newer set has the greater revision.
  Access::shader23_sampling_revision(*renderer_) = ~uint64_t{0} - 1;
  const Textures last = make({});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->revision, ~uint64_t{0});
  EXPECT_FALSE(make({}));
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 textures: Shader sampling revision exhausted"), 1u) << log();
  EXPECT_EQ(Access::shader23_texture_sets(*renderer_), 1u);
}

}  // namespace
}  // namespace vorla::vk
