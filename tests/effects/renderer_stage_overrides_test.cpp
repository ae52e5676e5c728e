// Stage overrides of shader model 2/3 programs on a lavapipe session: a
// replaced fragment or vertex stage draws with the base program's other
// stage, an extra set layout is bound as set 1, the base's modules outlive
// the override (and the other way round), and every refusal is an empty
// result, logged only when the text fails to compile.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/effects/stage_override_fixture.h"

namespace vorla::vk {
namespace {

using testing::Attempt;
using testing::Bgra;
using testing::kExtraSetFragment;
using testing::kGreenFragment;
using testing::Program;
using StageOverrideTest = testing::StageOverrideFixture;

TEST_F(StageOverrideTest, AFragmentOverrideDrawsWithTheBaseVertexStageAndLeavesTheBaseIntact) {
  const uint64_t before = renderer_->stage_overrides_created();
  Program green = renderer_->create_fragment_stage_override23(base_, kGreenFragment, 77, owner());
  ASSERT_TRUE(green) << log();
  EXPECT_EQ(renderer_->stage_overrides_created(), before + 1);
  EXPECT_EQ(green->vertex_module, base_->vertex_module);
  EXPECT_NE(green->pixel_module, base_->pixel_module);
  EXPECT_NE(green->id, base_->id);
  EXPECT_NE(green->override_layout, VK_NULL_HANDLE);
  EXPECT_FALSE(green->needs_extra_set());
  EXPECT_EQ(green->override_key, 77u);
  EXPECT_NE(green->override_exclusions() & kOverrideExclusionDerived, 0);

  const Bgra overridden = drawn_by(green);
  EXPECT_TRUE(testing::close_to(overridden.g, 255) && testing::close_to(overridden.r, 0)) << int(overridden.r);
  const Bgra plain = drawn_by(base_);
  EXPECT_TRUE(testing::close_to(plain.r, 255) && testing::close_to(plain.g, 0)) << int(plain.g);

  // An override's end leaves the shared vertex module to the base.
  Program other = renderer_->create_fragment_stage_override23(base_, kGreenFragment, 78, owner());
  ASSERT_TRUE(other) << log();
  other.reset();
  EXPECT_TRUE(testing::close_to(drawn_by(base_).r, 255)) << log();
  // The override holds the base's data: it still draws once nothing else
  // holds the base, and the base goes with it.
  const std::weak_ptr<PrimitiveRenderer::ShaderProgram23> watch = base_;
  base_.reset();
  program_.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_TRUE(testing::close_to(drawn_by(green).g, 255)) << log();
  green.reset();
  EXPECT_TRUE(watch.expired());
}

TEST_F(StageOverrideTest, AVertexOverrideMovesTheGeometryAndKeepsTheBaseFragment) {
  // The base's own vertex text, with every position moved right by half
  // the target: the override's output feeds the base's fragment unchanged.
  std::string text = base_->link.vertex.text;
  const size_t entry = text.find("void main()");
  ASSERT_NE(entry, std::string::npos) << text;
  text.replace(entry, 11, "void base_main()");
  text += "void main(){ base_main(); gl_Position.x += gl_Position.w; }\n";
  const Program moved = renderer_->create_vertex_stage_override23(base_, text, 5, owner());
  ASSERT_TRUE(moved) << log();
  EXPECT_EQ(moved->pixel_module, base_->pixel_module);
  EXPECT_NE(moved->vertex_module, base_->vertex_module);

  ASSERT_TRUE(clear_all(0xFF000000u)) << log();
  ASSERT_EQ(draw(moved), Attempt::Drawn) << log();
  const std::vector<Bgra> pixels = read_back();
  // The triangle covered the whole target; moved right by one target
  // half-width it leaves the left half black.
  EXPECT_TRUE(testing::close_to(pixels[(kSize / 2) * kSize + 1].r, 0));
  EXPECT_TRUE(testing::close_to(pixels[(kSize / 2) * kSize + kSize - 2].r, 255));
}

TEST_F(StageOverrideTest, AnExtraSetLayoutIsBoundAsSetOneAndRequiredByTheDraw) {
  VulkanDispatch& api = Access::api(*renderer_);
  const VkDevice device = Access::device(*renderer_);
  VkDescriptorSetLayoutBinding binding{};
  binding.binding = 0;
  binding.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  binding.descriptorCount = 1;
  binding.stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  VkDescriptorSetLayoutCreateInfo layout_info{};
  layout_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  layout_info.bindingCount = 1;
  layout_info.pBindings = &binding;
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  ASSERT_EQ(api.vkCreateDescriptorSetLayout(device, &layout_info, nullptr, &layout), VK_SUCCESS);
  // The layout's owner: the override must keep it as long as it lives.
  bool layout_destroyed = false;
  std::shared_ptr<void> layout_owner(nullptr, [&](void*) {
    api.vkDestroyDescriptorSetLayout(device, layout, nullptr);
    layout_destroyed = true;
  });

  const VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1};
  VkDescriptorPoolCreateInfo pool_info{};
  pool_info.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pool_info.maxSets = 1;
  pool_info.poolSizeCount = 1;
  pool_info.pPoolSizes = &size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  ASSERT_EQ(api.vkCreateDescriptorPool(device, &pool_info, nullptr, &pool), VK_SUCCESS);
  VkDescriptorSetAllocateInfo allocate{};
  allocate.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  allocate.descriptorPool = pool;
  allocate.descriptorSetCount = 1;
  allocate.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ASSERT_EQ(api.vkAllocateDescriptorSets(device, &allocate, &set), VK_SUCCESS);
  std::shared_ptr<PrimitiveRenderer::Buffer> tint =
      renderer_->allocate_buffer(16, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, PrimitiveRenderer::BufferHostAccess::Upload,
                                 false);
  ASSERT_TRUE(tint && tint->mapped);
  const float blue[4] = {0, 0, 1, 1};
  std::memcpy(tint->mapped, blue, sizeof(blue));
  const VkDescriptorBufferInfo buffer_info{tint->handle, 0, 16};
  VkWriteDescriptorSet write{};
  write.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
  write.dstSet = set;
  write.dstBinding = 0;
  write.descriptorCount = 1;
  write.descriptorType = VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER;
  write.pBufferInfo = &buffer_info;
  api.vkUpdateDescriptorSets(device, 1, &write, 0, nullptr);

  Program tinted = renderer_->create_fragment_stage_override23(base_, kExtraSetFragment, 9, owner(),
                                                               StageOverrideSet{layout, layout_owner});
  ASSERT_TRUE(tinted) << log();
  layout_owner.reset();
  EXPECT_FALSE(layout_destroyed);
  EXPECT_TRUE(tinted->needs_extra_set());
  EXPECT_EQ(tinted->stage_overrides[1], 1);
  EXPECT_EQ(tinted->extra_set_layout, layout);

  EXPECT_EQ(draw(tinted), Attempt::NotDrawable);
  ASSERT_TRUE(clear_all(0xFF000000u)) << log();
  ASSERT_EQ(draw(tinted, reinterpret_cast<uint64_t>(set)), Attempt::Drawn) << log();
  // The recording frame keeps the override, and through it the layout,
  // until the frame retires.
  tinted.reset();
  EXPECT_FALSE(layout_destroyed);
  const Bgra drawn = read_back()[(kSize / 2) * kSize + kSize / 2];
  EXPECT_TRUE(testing::close_to(drawn.b, 255) && testing::close_to(drawn.r, 0)) << log();
  renderer_->submit_and_wait();
  EXPECT_TRUE(layout_destroyed);
  api.vkDestroyDescriptorPool(device, pool, nullptr);
}

TEST_F(StageOverrideTest, RefusalsGiveNoOverride) {
  const Program derived = renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner());
  ASSERT_TRUE(derived) << log();
  const std::string huge(PrimitiveRenderer::kStageOverrideGlslBytes + 1, ' ');
  struct Case {
    const char* name;
    std::function<Program()> create;
  };
  const std::vector<Case> cases = {
      {"no base", [&] { return renderer_->create_fragment_stage_override23(nullptr, kGreenFragment, 1, owner()); }},
      {"an override as base",
       [&] { return renderer_->create_fragment_stage_override23(derived, kGreenFragment, 1, owner()); }},
      {"key 0", [&] { return renderer_->create_fragment_stage_override23(base_, kGreenFragment, 0, owner()); }},
      {"no owner", [&] { return renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, nullptr); }},
      {"empty text", [&] { return renderer_->create_fragment_stage_override23(base_, "", 1, owner()); }},
      {"text over 1 MiB", [&] { return renderer_->create_fragment_stage_override23(base_, huge, 1, owner()); }},
      {"19 samplers per stage",
       [&] {
         Access::set_texture_limits(*renderer_, 19, 24, 22);
         return renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner());
       }},
      {"23 samplers per set",
       [&] {
         Access::set_texture_limits(*renderer_, 20, 23, 22);
         return renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner());
       }},
      {"21 resources per stage",
       [&] {
         Access::set_texture_limits(*renderer_, 20, 24, 21);
         return renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner());
       }},
      {"session not ready",
       [&] {
         Access::set_ready(*renderer_, false);
         Program made = renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner());
         Access::set_ready(*renderer_, true);
         return made;
       }},
  };
  const uint64_t before = renderer_->stage_overrides_created();
  for (const Case& c : cases) {
    EXPECT_FALSE(c.create()) << c.name;
    Access::capture_device_facts(*renderer_);
  }
  EXPECT_EQ(renderer_->stage_overrides_created(), before);
  // With the limits back, the same request is made: the refusals were the
  // limits, not the base.
  EXPECT_TRUE(renderer_->create_fragment_stage_override23(base_, kGreenFragment, 1, owner())) << log();
  EXPECT_EQ(testing::count_lines(log(), "Optional native stage"), 0u) << log();
}

TEST_F(StageOverrideTest, TextThatDoesNotCompileIsLoggedAtEveryAttempt) {
  // Two different texts: the log itself holds back a repeated line.
  for (const char* text : {"#version 450\nvoid main(){ nonsense; }\n", "#version 450\nvoid main(){ other; }\n"})
    EXPECT_FALSE(renderer_->create_fragment_stage_override23(base_, text, 3, owner()));
  EXPECT_EQ(testing::count_lines(log(), "Optional native stage compile refused: stage=fragment error="), 2u) << log();
  EXPECT_FALSE(renderer_->create_vertex_stage_override23(base_, "#version 450\nvoid main(){ x }\n", 3, owner()));
  EXPECT_EQ(testing::count_lines(log(), "Optional native stage compile refused: stage=vertex error="), 1u) << log();
}

}  // namespace
}  // namespace vorla::vk
