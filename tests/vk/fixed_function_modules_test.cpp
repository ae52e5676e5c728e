// The stored fixed-function modules, read back from their SPIR-V words:
// every binding, block layout and interface location the renderer relies on,
// and the template texts embedded for the compiles made at run time.

#include <gtest/gtest.h>

#include <cstddef>
#include <set>
#include <string>
#include <string_view>

#include "runtime/vk/draw_types.h"
#include "runtime/vk/fixed_function_modules.h"
#include "tests/vk/spirv_reflection.h"

namespace vorla::vk {
namespace {

using testing::kStorageInput;
using testing::kStorageOutput;
using testing::kStoragePushConstant;
using testing::kStorageUniformConstant;
using testing::SpirvModule;
using testing::SpirvVariable;

// One row per stored module. The flags choose which expectations apply: vertex picks the input and
// output tables and whether any samplers are allowed, clip_distance the expected capability, and
// effect_replay the two extra samplers in set 1.
struct ModuleCase {
  FixedModule module;
  const char* label;
  bool vertex;
  bool clip_distance;
  bool effect_replay;
  const char* location12;  // the normal varying
};

// Each label also becomes a test name once spaces and hyphens are replaced, so labels must stay
// distinct after that and hold no other punctuation.
constexpr ModuleCase kModules[] = {
    {FixedModule::VertexClip, "fixed vertex with clip distances", true, true, false, "authored_normal"},
    {FixedModule::VertexPlain, "fixed vertex", true, false, false, "authored_normal"},
    {FixedModule::AuthoredReceiverVertexClip, "authored receiver vertex with clip distances", true, true, false,
     "receiver_object_normal"},
    {FixedModule::AuthoredReceiverVertexPlain, "authored receiver vertex", true, false, false,
     "receiver_object_normal"},
    {FixedModule::Fragment, "fixed fragment", false, false, false, "authored_normal"},
    {FixedModule::EffectReplayFragment, "effect-replay fragment", false, false, true, "authored_normal"},
};

// name -> (location, locations taken)
using Interface = std::map<std::string, std::pair<uint32_t, uint32_t>>;

// Maps each user-declared variable of one storage class to its first location and the number it
// takes. Comparing whole maps then catches missing, renamed, moved and extra variables alike.
Interface interface_of(const SpirvModule& module, uint32_t storage) {
  Interface found;
  for (const SpirvVariable* v : module.with_storage(storage)) {
    // Built-ins such as the position carry a BuiltIn decoration instead of a location, so they
    // would fail the check below.
    if (v->builtin) continue;
    EXPECT_TRUE(v->location.has_value()) << v->name;
    // A variable without a location is still recorded, at ~0u, so the caller's comparison shows it
    // by name.
    found[v->name] = {v->location.value_or(~0u), v->location_count};
  }
  return found;
}

// The fragment stage reads the colours under its own names: smoothly, or
// flat from the copies at 13 and 14.
Interface varyings(const char* location12, bool fragment) {
  // The eight texcoords take locations 1 to 8, which is why the secondary colour starts at 9.
  // Vulkan links stages by location and not by name, so the two stages may use different names at
  // 0, 9 and 12.
  return {{fragment ? "smooth_color" : "color", {0, 1}},
          {"texcoords", {1, 8}},
          {fragment ? "smooth_secondary" : "secondary", {9, 1}},
          {"vertex_fog", {10, 1}},
          {"pixel_fog_z", {11, 1}},
          {location12, {12, 1}},
          {"flat_color", {13, 1}},
          {"flat_secondary", {14, 1}}};
}

class FixedModuleTest : public ::testing::TestWithParam<ModuleCase> {
 protected:
  SpirvModule module_ = testing::reflect_spirv(fixed_module_words(GetParam().module));
};

TEST_P(FixedModuleTest, IsSpirv10WithOneMainEntry) {
  // The SPIR-V version word holds the major number in bits 16 to 23 and the minor in bits 8 to 15,
  // so 0x00010000 is 1.0.
  EXPECT_EQ(module_.version, 0x00010000u);
  EXPECT_EQ(module_.entry_points, std::vector<std::string>{"main"});
}

TEST_P(FixedModuleTest, PushBlockIsThe96ByteDrawState) {
  const SpirvVariable* push = module_.find_block("State");
  ASSERT_NE(push, nullptr);
  EXPECT_EQ(push->storage, kStoragePushConstant);
  EXPECT_EQ(push->size, sizeof(DrawPushState));
  // The literal pins the size as well: if the C++ struct and the shader block grew together, the
  // sizeof comparison alone would still pass. The transform takes 64 bytes, the viewport 16 and
  // the flags 16.
  EXPECT_EQ(push->size, 96u);
  EXPECT_EQ(push->member_offsets, (std::map<std::string, uint32_t>{
                                      {"transform", offsetof(DrawPushState, transform)},
                                      {"viewport", offsetof(DrawPushState, viewport)},
                                      {"flags", offsetof(DrawPushState, flags)}}));
}

TEST_P(FixedModuleTest, FixedFunctionBlockMatchesTheCpuRecord) {
  const SpirvVariable* block = module_.find_block("FixedFunction");
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->name, "fixed_state");
  EXPECT_EQ(block->set, 0u);
  EXPECT_EQ(block->binding, 1u);
  EXPECT_EQ(block->size, 2512u);
  EXPECT_EQ(block->size, sizeof(FixedFunctionConstants));
// Turns one token into both the map key and the offset, so a field must be spelled the same in the
// C++ struct and in the shader block.
#define VORLA_MEMBER(name) {#name, static_cast<uint32_t>(offsetof(FixedFunctionConstants, name))}
  const std::map<std::string, uint32_t> expected = {
      VORLA_MEMBER(stages),           VORLA_MEMBER(world_view),        VORLA_MEMBER(fog_parameters),
      VORLA_MEMBER(fog),              VORLA_MEMBER(fog_depth),         VORLA_MEMBER(normal_transform),
      VORLA_MEMBER(material_diffuse), VORLA_MEMBER(material_ambient),  VORLA_MEMBER(material_specular),
      VORLA_MEMBER(material_emissive), VORLA_MEMBER(material_power),   VORLA_MEMBER(lighting_flags),
      VORLA_MEMBER(material_sources), VORLA_MEMBER(global_ambient),    VORLA_MEMBER(lights),
      VORLA_MEMBER(texture_matrices), VORLA_MEMBER(effect_depth),      VORLA_MEMBER(user_clip_planes),
      VORLA_MEMBER(user_clip_mask),   VORLA_MEMBER(stage_colors),      VORLA_MEMBER(residency),
  };
#undef VORLA_MEMBER
  // Comparing the complete map fails on a member added to or dropped from the shader block, not
  // just on one that moved.
  EXPECT_EQ(block->member_offsets, expected);
}

TEST_P(FixedModuleTest, InterfaceLocations) {
  const ModuleCase& c = GetParam();
  if (c.vertex) {
    // uv is an array of eight and takes locations 2 to 9, so specular follows at 10 and normal at
    // 11. The vertex attributes of a pipeline must use these numbers.
    EXPECT_EQ(interface_of(module_, kStorageInput),
              (Interface{{"position", {0, 1}}, {"diffuse", {1, 1}}, {"uv", {2, 8}}, {"specular", {10, 1}},
                         {"normal", {11, 1}}}));
    EXPECT_EQ(interface_of(module_, kStorageOutput), varyings(c.location12, false));
  } else {
    // The fragment inputs are held to the same location table as the vertex outputs, so any stored
    // vertex module can feed any stored fragment module.
    EXPECT_EQ(interface_of(module_, kStorageInput), varyings(c.location12, true));
    EXPECT_EQ(interface_of(module_, kStorageOutput),
              (Interface{{"output_color", {0, 1}}, {"output_normal", {1, 1}}}));
  }
}

TEST_P(FixedModuleTest, SamplersAndEffectInputs) {
  const ModuleCase& c = GetParam();
  std::set<std::string> expected;
  // For a vertex module the expected set stays empty, so a single sampler declared there fails the
  // comparison at the end.
  if (!c.vertex) {
    for (uint32_t i = 0; i < 8; ++i) {
      const std::string name = "texture_" + std::to_string(i);
      expected.insert(name);
      const SpirvVariable* texture = module_.find(name);
      ASSERT_NE(texture, nullptr) << name;
      EXPECT_EQ(texture->set, 0u) << name;
      EXPECT_EQ(texture->binding, 4 + i) << name;
      EXPECT_EQ(texture->image_dim, 1u) << name;  // 2D
      EXPECT_FALSE(texture->depth_image) << name;
    }
  }
  if (c.effect_replay) {
    expected.insert({"effect_visibility", "effect_linear_depth"});
    const SpirvVariable* visibility = module_.find("effect_visibility");
    const SpirvVariable* depth = module_.find("effect_linear_depth");
    ASSERT_NE(visibility, nullptr);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(visibility->set, 1u);
    EXPECT_EQ(visibility->binding, 0u);
    // The visibility image is read through an unsigned integer sampler and the depth through a
    // float one. The image view bound to each must have a format of the same numeric kind.
    EXPECT_TRUE(visibility->unsigned_image);
    EXPECT_EQ(depth->set, 1u);
    EXPECT_EQ(depth->binding, 1u);
    EXPECT_FALSE(depth->unsigned_image);
  }
  std::set<std::string> found;
  for (const SpirvVariable* v : module_.with_storage(kStorageUniformConstant)) found.insert(v->name);
  EXPECT_EQ(found, expected);
}

// A module that declares ClipDistance cannot be loaded on a device without
// shaderClipDistance, so only the clip variants may carry it.
TEST_P(FixedModuleTest, ClipDistanceOnlyInTheClipVariants) {
  // Equality checks both directions: a clip variant that lost the capability fails just as a plain
  // one that gained it.
  EXPECT_EQ(module_.has_capability(testing::kCapabilityClipDistance), GetParam().clip_distance);
}

INSTANTIATE_TEST_SUITE_P(Modules, FixedModuleTest, ::testing::ValuesIn(kModules),
                         [](const ::testing::TestParamInfo<ModuleCase>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "effect-replay fragment" becomes "effect_replay_fragment".
                           std::string name = info.param.label;
                           for (char& ch : name)
                             if (ch == ' ' || ch == '-') ch = '_';
                           return name;
                         });

TEST(FixedFragmentTemplate, StartsWithVersionAndIncludeExtensionAndHoldsNoInclude) {
  const std::string_view text = fixed_fragment_template();
  EXPECT_EQ(text.substr(0, text.find('\n')), "#version 450");
  const size_t second = text.find('\n') + 1;
  EXPECT_EQ(text.substr(second, text.find('\n', second) - second),
            "#extension GL_GOOGLE_include_directive : require");
  // The extension line above contains "include" but not "#include", so it does not trip this
  // search. The text must already have its includes expanded.
  EXPECT_EQ(text.find("#include"), std::string_view::npos);
}

TEST(FixedFragmentTemplate, CarriesTheSharedCombinerVerbatim) {
  const std::string_view combiner = fixed_combiner_text();
  // These signatures prove that the combiner text has content. Searching for an empty string
  // succeeds at position 0, so the containment check below would pass on an empty combiner.
  for (const char* signature :
       {"vec4 argument(uint selection,vec4 sampled,vec4 current,vec4 temporary,vec4 stage_color)",
        "vec4 operation(uint op,vec4 a,vec4 b,vec4 zero,float texture_alpha,float current_alpha)",
        "vec4 fixed_texture_color()"}) {
    EXPECT_NE(combiner.find(signature), std::string_view::npos) << signature;
  }
  EXPECT_NE(fixed_fragment_template().find(combiner), std::string_view::npos);
  EXPECT_NE(fixed_fragment_template().find("#define combiner_flags state.flags"), std::string_view::npos);
}

}  // namespace
}  // namespace vorla::vk
