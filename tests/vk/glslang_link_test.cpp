// The glslang that tools/setup builds for mingw links and compiles GLSL to
// SPIR-V under Wine through its C interface.

#include <gtest/gtest.h>

#include <cstdint>

#include "glslang/Include/glslang_c_interface.h"
#include "glslang/Public/resource_limits_c.h"

namespace {

TEST(GlslangLink, FragmentShaderCompilesToSpirv) {
  static const char* kSource =
      "#version 450\n"
      "layout(location = 0) out vec4 color;\n"
      "void main() { color = vec4(1.0, 0.5, 0.25, 1.0); }\n";
  // glslang needs its process-wide setup before any shader is created, and reports failure as 0.
  ASSERT_NE(glslang_initialize_process(), 0);
  glslang_input_t input{};
  input.language = GLSLANG_SOURCE_GLSL;
  input.stage = GLSLANG_STAGE_FRAGMENT;
  input.client = GLSLANG_CLIENT_VULKAN;
  // The client version and the SPIR-V version are set as a pair; the version word checked at the
  // end follows from the latter.
  input.client_version = GLSLANG_TARGET_VULKAN_1_0;
  input.target_language = GLSLANG_TARGET_SPV;
  input.target_language_version = GLSLANG_TARGET_SPV_1_0;
  input.code = kSource;
  input.default_version = 450;
  input.default_profile = GLSLANG_NO_PROFILE;
  input.messages = GLSLANG_MSG_DEFAULT_BIT;
  input.resource = glslang_default_resource();

  glslang_shader_t* shader = glslang_shader_create(&input);
  ASSERT_NE(shader, nullptr);
  // Parsing works on the preprocessed text, so this call has to come first, with the same input.
  ASSERT_NE(glslang_shader_preprocess(shader, &input), 0) << glslang_shader_get_info_log(shader);
  ASSERT_NE(glslang_shader_parse(shader, &input), 0) << glslang_shader_get_info_log(shader);
  glslang_program_t* program = glslang_program_create();
  glslang_program_add_shader(program, shader);
  ASSERT_NE(glslang_program_link(program, GLSLANG_MSG_SPV_RULES_BIT | GLSLANG_MSG_VULKAN_RULES_BIT), 0)
      << glslang_program_get_info_log(program);
  // Generation returns no status, so success shows only in the size and the words read afterwards.
  glslang_program_SPIRV_generate(program, GLSLANG_STAGE_FRAGMENT);
  const size_t words = glslang_program_SPIRV_get_size(program);
  // The size counts 32-bit words. A SPIR-V header takes five, so more than five means at least one
  // instruction follows it.
  ASSERT_GT(words, 5u);
  const uint32_t* spirv = glslang_program_SPIRV_get_ptr(program);
  // The first word is SPIR-V's magic number and the second its version, here 1.0.
  EXPECT_EQ(spirv[0], 0x07230203u);
  EXPECT_EQ(spirv[1], 0x00010000u);
  // The words belong to the program, so they are read before this, and the program goes before the
  // shader it links.
  glslang_program_delete(program);
  glslang_shader_delete(shader);
}

}  // namespace
