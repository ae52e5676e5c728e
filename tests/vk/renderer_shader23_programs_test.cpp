// Shader model 2/3 programs on the machine's Vulkan device: which requests
// are refused and how, both stages compiled into modules, the fallback
// without a receiver normal input, mixed-sign layouts within the device's
// limits, and the shared layouts and per-frame resources.

#include <gtest/gtest.h>

#include <span>
#include <vector>

#include "runtime/vk/shader23_resources.h"
#include "tests/shader/linkage/linkage_test_programs.h"
#include "tests/shader/linkage/linkage_vs11_module.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

using namespace vorla::shader::testing;
using vorla::vk::testing::count_lines;
using Program = std::shared_ptr<PrimitiveRenderer::ShaderProgram23>;

// ps_2_0 sampling s0 declared with the given texture type at t3, which
// vertex2 writes whole.
ShaderTokens pixel_sampling(uint32_t texture_type) {
  ShaderTokens t(ps(2, 0));
  // The input is declared without a usage, so its token has only the top bit set. The sample goes
  // to r0 first and is then moved, because texld can write only a temporary register.
  t.ins2(op::kDcl, {0x80000000u, dst(kTexture, 3)})
      .ins2(op::kDcl, {dcl_texture(texture_type), dst(kSampler, 0)})
      .ins2(kOpTexld, {dst(kTemp, 0), src(kTexture, 3), src(kSampler, 0)})
      .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kTemp, 0)});
  return t.end();
}

// ps_2_0 writing a second colour target.
ShaderTokens pixel_two_targets() {
  ShaderTokens t(ps(2, 0));
  // Both targets get the same colour from v0; the second move alone is what makes this a program
  // with more than one colour target.
  t.ins2(op::kDcl, {0x80000000u, dst(kInput, 0)})
      .ins2(op::kMov, {dst(kPixelColorOut, 0), src(kInput, 0)})
      .ins2(op::kMov, {dst(kPixelColorOut, 1), src(kInput, 0)});
  return t.end();
}

class Shader23ProgramTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    // This override hides the base SetUp, so it has to be called here, and before the rest. The
    // device is lent before its facts are captured, and no test in this class starts a session
    // itself.
    RendererFixture::SetUp();
    lend_device();
    Access::capture_device_facts(*renderer_);
  }

  // Both stages from token words; the default request asks for no masks, no thin response and no
  // receiver output.
  Program words_program(const ShaderTokens& vertex, const ShaderTokens& pixel, const Program23Request& request = {}) {
    return renderer_->create_shader_program23_words(words(vertex), words(pixel), request);
  }
};

TEST_F(Shader23ProgramTest, PreconditionRefusalsWriteNoLine) {
  const ShaderTokens vertex = vertex2();
  const ShaderTokens pixel = pixel2();
  const vorla::shader::ShaderModuleRef module = vs11_module();
  // Bit 20 is tried in each of the two masks through a request of its own, so that neither refusal
  // can hide the other.
  Program23Request bit20;
  bit20.mixed_sign_mask = 1u << 20;
  Program23Request resident_bit20;
  resident_bit20.resident_mask = 1u << 20;
  Program23Request thin;
  thin.thin_response = 1;
  Program23Request mixed;
  mixed.mixed_sign_mask = 1;

  // Each call from here on breaks one precondition.
  EXPECT_FALSE(renderer_->create_shader_program23_owned(words(vertex), module, words(pixel), nullptr, {}))
      << "a vertex stage given both as module and as words";
  EXPECT_FALSE(renderer_->create_shader_program23_owned({}, nullptr, words(pixel), nullptr, {})) << "no vertex";
  EXPECT_FALSE(words_program(vertex, pixel, bit20));
  EXPECT_FALSE(words_program(vertex, pixel, resident_bit20));
  // Empty pixel words are not wrong in themselves: they select the fixed pixel stage, and with a
  // default request that program is made. Only together with a thin response or a mixed-sign mask
  // are they refused.
  EXPECT_FALSE(renderer_->create_shader_program23_words(words(vertex), {}, thin)) << "fixed pixel, thin response";
  EXPECT_FALSE(renderer_->create_shader_program23_words(words(vertex), {}, mixed)) << "fixed pixel, mixed mask";
  // Unlike empty pixel words, a null pixel module does not stand for the fixed stage, either here
  // or with vertex words below.
  EXPECT_FALSE(renderer_->create_shader_program23(module, nullptr, {})) << "missing required pixel module";
  EXPECT_FALSE(renderer_->create_shader_program23_vertex_words(words(vertex), nullptr, {}));
  // The same pair compiles when the renderer is ready, so the flag alone causes this refusal. It
  // is set back afterwards to leave the renderer as it was.
  Access::set_ready(*renderer_, false);
  EXPECT_FALSE(words_program(vertex, pixel));
  Access::set_ready(*renderer_, true);
  // These refusals are silent, whereas an unsupported shader or a failed module does write a line.
  EXPECT_EQ(count_lines(log(), "Vulkan shader23"), 0u) << log();
}

TEST_F(Shader23ProgramTest, TokenPairCompilesIntoBothModules) {
  const Program program = words_program(vertex2(), pixel2());
  ASSERT_TRUE(program) << log();
  EXPECT_NE(program->vertex_module, VK_NULL_HANDLE);
  EXPECT_NE(program->pixel_module, VK_NULL_HANDLE);
  // No mixed-sign mask was asked for, so the program has no set layout of its own.
  EXPECT_EQ(program->mixed_set_layout, VK_NULL_HANDLE);
  EXPECT_EQ(program->fixed_pixel, 0);
  EXPECT_EQ(program->pixel_from_module, 0);
  EXPECT_EQ(program->sampler_mask, 1u) << "pixel s0 only";
  EXPECT_EQ(program->receiver_normal_location, -1);
  EXPECT_FALSE(program->fallback);
  EXPECT_EQ(program->generation, renderer_->session_id());
  EXPECT_NE(program->id, 0u);
  // Built from the program's own id and varying count, so the line has to agree with the object
  // that was returned; semantic=0 goes with a pair made from tokens.
  const std::string line = "Vulkan shader23 program=" + std::to_string(program->id) + " semantic=0 varyings=" +
                           std::to_string(program->link.plan.varying_count) + " thin_response=0";
  EXPECT_EQ(count_lines(log(), line), 1u) << log();

  // The same tokens again give a second program with a higher id: creation does not look for an
  // equal program to share.
  const Program next = words_program(vertex2(), pixel2());
  ASSERT_TRUE(next);
  EXPECT_GT(next->id, program->id) << "ids are never reused";
}

TEST_F(Shader23ProgramTest, EveryStageCombinationLinks) {
  const vorla::shader::ShaderModuleRef module = vs11_module();
  const ShaderTokens vertex = vertex2();
  const ShaderTokens pixel = pixel2();

  const Program fixed = renderer_->create_shader_program23_words(words(vertex), {}, {});
  ASSERT_TRUE(fixed) << log();
  EXPECT_EQ(fixed->fixed_pixel, 1);

  Program23Request stages;
  // Two different values, so that a mix-up of the stages would show. Below, 7 is kept for the
  // module vertex stage, while 9 is dropped because the pixel stage comes from tokens.
  stages.vertex_module_stage = 7;
  stages.pixel_module_stage = 9;
  const Program semantic_vertex = renderer_->create_shader_program23_pixel_words(module, words(pixel), stages);
  ASSERT_TRUE(semantic_vertex) << log();
  EXPECT_EQ(semantic_vertex->vertex_module_stage, 7u) << "recorded for a module stage";
  EXPECT_EQ(semantic_vertex->pixel_module_stage, 0u) << "not for a token stage";
  // A module vertex stage is enough for semantic=1, even with a token pixel stage.
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 program=" + std::to_string(semantic_vertex->id) + " semantic=1"), 1u);

  // A module vertex stage with empty pixel words: the fixed pixel stage links to it just as it
  // does to a token vertex stage.
  const Program semantic_fixed = renderer_->create_shader_program23_pixel_words(module, {}, {});
  ASSERT_TRUE(semantic_fixed) << log();
  EXPECT_EQ(semantic_fixed->fixed_pixel, 1);
}

TEST_F(Shader23ProgramTest, VolumeSamplerAndSecondColourTargetAreRefusedWithTheirLines) {
  constexpr uint32_t kVolume = 4;
  EXPECT_FALSE(words_program(vertex2(), pixel_sampling(kVolume)));
  EXPECT_EQ(count_lines(log(), "Vulkan shader23: volume image resources are not integrated yet"), 1u) << log();
  EXPECT_FALSE(words_program(vertex2(), pixel_two_targets()));
  EXPECT_EQ(count_lines(log(), "Vulkan shader23: multiple color targets are not integrated yet"), 1u) << log();
  // The same pixel program with only the texture type changed, which shows that the type caused
  // the first refusal and not the sampling itself.
  EXPECT_TRUE(words_program(vertex2(), pixel_sampling(kTwoD))) << "a 2D sampler is drawn";
}

TEST_F(Shader23ProgramTest, ReceiverNormalInputCarriesAFallbackWithoutIt) {
  Program23Request request;
  request.receiver_output = vorla::shader::AuxiliaryReceiverOutput::GeometryAndAuthoredNormal;
  request.receiver_normal = {1, vorla::shader::kNoReceiverNormalRegister};
  const Program program = words_program(vertex2(), pixel2(), request);
  ASSERT_TRUE(program) << log();
  // vertex2 reads locations 0 and 1, so the extra normal input goes to 2; a program without this
  // input has -1 here.
  EXPECT_EQ(program->receiver_normal_location, 2) << "the lowest location vertex2 does not read";
  EXPECT_EQ(program->receiver_uniforms, 1);
  EXPECT_EQ(program->receiver_normal_uniforms, 1);
  // Fatal, because the lines below read through the pointer.
  ASSERT_TRUE(program->fallback);
  EXPECT_EQ(program->fallback->receiver_normal_location, -1);
  // The chain is one step deep: a fallback has no fallback of its own.
  EXPECT_FALSE(program->fallback->fallback);
  EXPECT_NE(program->fallback->id, program->id);
  // Its vertex shader lacks the normal input, so it cannot share the main program's module.
  EXPECT_NE(program->fallback->vertex_module, program->vertex_module);
}

// Counts module creations and destructions through the dispatch table and
// fails the creation numbered `fail_at` (1-based), which the driver cannot
// be made to do.
struct ModuleCalls {
  // Static, because plain Vulkan entry points have no argument that could carry the test's state.
  // The values outlive a single test, which is why install resets the counters.
  static inline PFN_vkCreateShaderModule create = nullptr;
  static inline PFN_vkDestroyShaderModule destroy = nullptr;
  static inline int creations = 0;
  static inline int destructions = 0;
  static inline int fail_at = 0;

  static VKAPI_ATTR VkResult VKAPI_CALL counted_create(VkDevice device, const VkShaderModuleCreateInfo* info,
                                                       const VkAllocationCallbacks* allocator,
                                                       VkShaderModule* module) {
    // Counts before it compares, so the failing call is included in the total. The first creation
    // is number 1, so a fail_at of 0 would let every call through. On failure the driver is not
    // called and the output handle stays untouched.
    if (++creations == fail_at) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
    return create(device, info, allocator, module);
  }
  static VKAPI_ATTR void VKAPI_CALL counted_destroy(VkDevice device, VkShaderModule module,
                                                   const VkAllocationCallbacks* allocator) {
    ++destructions;
    destroy(device, module, allocator);
  }
  // Call it once per dispatch table. The real functions are saved before they are replaced; a
  // second call would save the counting functions as the real ones, and they would then call
  // themselves without end.
  static void install(VulkanDispatch& api, int fail) {
    create = api.vkCreateShaderModule;
    destroy = api.vkDestroyShaderModule;
    creations = destructions = 0;
    fail_at = fail;
    api.vkCreateShaderModule = counted_create;
    api.vkDestroyShaderModule = counted_destroy;
  }
};

TEST_F(Shader23ProgramTest, FailedFallbackRefusesTheWholeProgramAndDestroysItsModules) {
  // The creations come in the order main vertex module, main pixel module, fallback vertex module,
  // so number 3 fails when the main program's modules already exist.
  ModuleCalls::install(api(), 3);  // the fallback's vertex module
  Program23Request request;
  request.receiver_output = vorla::shader::AuxiliaryReceiverOutput::GeometryAndAuthoredNormal;
  request.receiver_normal = {1, vorla::shader::kNoReceiverNormalRegister};
  EXPECT_FALSE(words_program(vertex2(), pixel2(), request));
  EXPECT_EQ(ModuleCalls::creations, 3);
  EXPECT_EQ(ModuleCalls::destructions, 2) << "the main program's two modules";
  // -2 is VK_ERROR_OUT_OF_DEVICE_MEMORY, the result that counted_create returns.
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 vertex module: result=-2"), 1u) << log();
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 create: vertex module"), 1u) << log();
  // The main program's modules had compiled, yet its line is missing: it is written only once the
  // fallback exists too.
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 program="), 0u) << "nothing was made";
}

TEST_F(Shader23ProgramTest, FailedPixelModuleIsReported) {
  // Creation 1 is the vertex module and creation 2 the pixel module. The vertex module already
  // exists when the pixel module fails, so it is the one destruction expected below.
  ModuleCalls::install(api(), 2);
  EXPECT_FALSE(words_program(vertex2(), pixel2()));
  EXPECT_EQ(ModuleCalls::destructions, 1);
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 pixel module: result=-2"), 1u) << log();
}

TEST_F(Shader23ProgramTest, MixedSignProgramOwnsItsLayoutsWithinDeviceLimits) {
  Program23Request request;
  request.mixed_sign_mask = 1;  // pixel s0
  const Program program = words_program(vertex2(), pixel2(), request);
  ASSERT_TRUE(program) << log();
  EXPECT_EQ(program->mixed_sign_mask, 1u);
  EXPECT_NE(program->mixed_set_layout, VK_NULL_HANDLE);
  EXPECT_NE(program->mixed_pipeline_layout, VK_NULL_HANDLE);

  // s0 and its unsigned view are two pixel descriptors.
  Access::set_texture_limits(*renderer_, 1, 16, 16);
  // A limit of 1 cannot take the two descriptors, and the other limits of 16 leave ample room, so
  // only the first can cause the refusal.
  EXPECT_FALSE(words_program(vertex2(), pixel2(), request));
  EXPECT_EQ(count_lines(log(), "Vulkan shader23 create: Mixed-sign sampler layout exceeds selected device limits"), 1u)
      << log();
  // The first two limits now fit exactly; the third allows 2 resources where 2 + 1 = 3 are needed.
  Access::set_texture_limits(*renderer_, 2, 2, 2);
  EXPECT_FALSE(words_program(vertex2(), pixel2(), request)) << "two samplers and a uniform buffer need 3 resources";
  // Exactly what is needed: a layout that reaches a limit without passing it is accepted.
  Access::set_texture_limits(*renderer_, 2, 2, 3);
  EXPECT_TRUE(words_program(vertex2(), pixel2(), request));
}

TEST_F(Shader23ProgramTest, SharedLayoutsPoolsAndUniformBufferAreMadeOnce) {
  // Creates the layouts of all three outputs without mixed signs; the loop below checks one set
  // layout and one pipeline layout for each.
  for (uint8_t output : {0, 1, 2}) renderer_->ensure_shader23_layouts(output, false);
  // Copies of the handles, so that the comparisons after the later calls are made against the
  // state at this point.
  const auto sets = Access::shader23_set_layouts(*renderer_);
  const auto pipelines = Access::shader23_pipeline_layouts(*renderer_);
  for (size_t kind = 0; kind < 3; ++kind) {
    EXPECT_NE(sets[kind], VK_NULL_HANDLE);
    EXPECT_NE(pipelines[kind], VK_NULL_HANDLE);
  }
  PrimitiveRenderer::FrameContext& frame = Access::active_frame(*renderer_);
  const VkDescriptorPool plain = frame.shader23_pool;
  const VkBuffer uniforms = frame.shader23_uniforms.handle;
  EXPECT_NE(plain, VK_NULL_HANDLE);
  // The mixed pool does not exist until a call asks for mixed signs.
  EXPECT_EQ(frame.shader23_mixed_pool, VK_NULL_HANDLE);
  // 4 << 20 = 4194304 bytes, or 4 MiB.
  EXPECT_EQ(frame.shader23_uniforms.capacity_bytes, 4u << 20);

  // Output 2 without mixed signs repeats an earlier call and must change nothing. Output 1 with
  // mixed signs may add the mixed pool but must leave the layouts, the plain pool and the uniform
  // buffer as they are.
  renderer_->ensure_shader23_layouts(2, false);
  renderer_->ensure_shader23_layouts(1, true);
  EXPECT_EQ(Access::shader23_set_layouts(*renderer_), sets);
  EXPECT_EQ(Access::shader23_pipeline_layouts(*renderer_), pipelines);
  EXPECT_EQ(frame.shader23_pool, plain);
  EXPECT_EQ(frame.shader23_uniforms.handle, uniforms);
  EXPECT_NE(frame.shader23_mixed_pool, VK_NULL_HANDLE) << "a mixed-sign program uses the mixed pool";
}


using Input = std::shared_ptr<PrimitiveRenderer::ShaderInput23>;

TEST_F(Shader23ProgramTest, InputRecordsLocationsBindingsAndMinimumStrides) {
  // The locations are out of order and binding 1 is left out, so that sorted storage or gapless
  // bindings would show in the checks below.
  const Shader23Attribute attributes[] = {
      {0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
      {3, 0, VK_FORMAT_B8G8R8A8_UNORM, 12},
      {5, 2, VK_FORMAT_R16G16_SFLOAT, 8},
      {1, 2, VK_FORMAT_R32G32B32A32_SFLOAT, 16},
  };
  const Input input = renderer_->create_shader_input23(attributes, 4);
  ASSERT_TRUE(input);
  EXPECT_EQ(input->attribute_count, 4u);
  // Locations 0, 1, 3 and 5: 1 + 2 + 8 + 32 = 43.
  EXPECT_EQ(input->location_mask, 0b101011u);
  // Bindings 0 and 2 set bits 0 and 2.
  EXPECT_EQ(input->binding_mask, 0b101u);
  // Of the four formats only the first has three float components.
  EXPECT_EQ(input->three_float_mask, 1u);
  // The larger of 0 + 12 and 12 + 4; a binding without attributes, such as 1, has a minimum of 0.
  EXPECT_EQ(input->minimum_strides[0], 16u);
  EXPECT_EQ(input->minimum_strides[1], 0u);
  // Its two attributes end at 8 + 4 = 12 and 16 + 16 = 32.
  EXPECT_EQ(input->minimum_strides[2], 32u) << "the largest offset + size, not the last";
  // The attributes keep the caller's order: the third one given is still the third.
  EXPECT_EQ(input->attributes[2].location, 5u);
  EXPECT_EQ(input->generation, renderer_->session_id());

  const Program program = words_program(vertex2(), pixel2());
  ASSERT_TRUE(program);
  const Input next = renderer_->create_shader_input23(attributes, 1);
  ASSERT_TRUE(next);
  EXPECT_LT(input->id, program->id) << "inputs and programs count on one counter";
  EXPECT_LT(program->id, next->id);
  EXPECT_TRUE(renderer_->create_shader_input23(nullptr, 0)) << "an input without attributes";
}

TEST_F(Shader23ProgramTest, InputRefusals) {
  struct Case {
    const char* name;
    Shader23Attribute attribute;
  };
  const Case cases[] = {
      {"location 16", {16, 0, VK_FORMAT_R32_SFLOAT, 0}},
      {"repeated location", {0, 1, VK_FORMAT_R32_SFLOAT, 0}},
      {"binding 16", {1, 16, VK_FORMAT_R32_SFLOAT, 0}},
      {"R8G8B8A8_SNORM", {1, 0, VK_FORMAT_R8G8B8A8_SNORM, 0}},
      {"three 16-bit components", {1, 0, VK_FORMAT_R16G16B16_SFLOAT, 0}},
      {"offset past the device's attribute offset", {1, 0, VK_FORMAT_R32_SFLOAT, 0x7FFFFFFF}},
  };
  for (const Case& c : cases) {
    // Each bad attribute follows a valid one at location 0, which is also what makes the
    // repeated-location case a repeat, although it names another binding.
    const Shader23Attribute attributes[] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 0}, c.attribute};
    EXPECT_FALSE(renderer_->create_shader_input23(attributes, 2)) << c.name;
  }
  std::vector<Shader23Attribute> seventeen(17);
  // The first sixteen entries use locations 0 to 15 at offsets 0 to 60 and are accepted on their
  // own. The seventeenth wraps round to location 0, because location 16 is itself out of range.
  for (uint32_t i = 0; i < 17; ++i) seventeen[i] = {i % 16, 0, VK_FORMAT_R32_SFLOAT, 4 * i};
  EXPECT_FALSE(renderer_->create_shader_input23(seventeen.data(), 17));
  EXPECT_TRUE(renderer_->create_shader_input23(seventeen.data(), 16));

  VkPhysicalDeviceProperties properties{};
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  // The count goes in as 1, so at most one handle is written, however many devices the machine
  // has.
  uint32_t count = 1;
  api().vkEnumeratePhysicalDevices(instance_, &count, &physical);
  api().vkGetPhysicalDeviceProperties(physical, &properties);
  const uint32_t stride = properties.limits.maxVertexInputBindingStride;
  // The offset used below must itself be legal; otherwise a refusal could come from the attribute
  // offset limit and not from the stride.
  ASSERT_LE(stride - 8, properties.limits.maxVertexInputAttributeOffset);
  // Both attributes start 8 bytes before the largest stride. With a limit of 2048 that is offset
  // 2040: the 8-byte format ends at 2048 and fits, while the 16-byte format ends at 2056 and does
  // not.
  const Shader23Attribute last_fit[] = {{0, 0, VK_FORMAT_R32G32_SFLOAT, stride - 8}};
  const Shader23Attribute past_stride[] = {{0, 0, VK_FORMAT_R32G32B32A32_SFLOAT, stride - 8}};
  EXPECT_TRUE(renderer_->create_shader_input23(last_fit, 1));
  EXPECT_FALSE(renderer_->create_shader_input23(past_stride, 1));
  // The same attribute was accepted just above, so only the ready flag can cause this refusal.
  Access::set_ready(*renderer_, false);
  EXPECT_FALSE(renderer_->create_shader_input23(last_fit, 1));
  Access::set_ready(*renderer_, true);
  EXPECT_EQ(count_lines(log(), "[ERROR]"), 0u) << "the caller logs";
}

}  // namespace
}  // namespace vorla::vk
