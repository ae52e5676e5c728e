// Pixel programs made by the renderer on the machine's Vulkan driver: which
// requests make a program, its identifiers, its variant modules and the
// lines it logs.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/vk/compiled_stage_cache.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader_compiler.h"
#include "tests/shader/pixel/pixel_test_shaders.h"
#include "tests/support/scratch.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::vk {
namespace {

// Index counts from zero, so line_of(text, 1) calls getline twice and gives the second line. The
// tests use it to pin the place of a #define in the generated source, not just its presence.
std::string line_of(const std::string& text, size_t index) {
  std::istringstream in(text);
  std::string line;
  for (size_t i = 0; i <= index && std::getline(in, line); ++i) {
  }
  return line;
}

// The options the native executor hands over for a pixel shader 1.x program.
vorla::shader::PixelGlslOptions executor_options(uint8_t receiver_output = 0) {
  // Only receiver_output varies between callers: 0 asks for no receiver variant, 1 and 2 for one
  // each, and 3 is used as a value to be refused. The bindings set here differ from the one the
  // finished source carries, which PixelShaderProgramWithItsVariants relies on.
  vorla::shader::PixelGlslOptions options;
  options.sampler_binding = 0;
  options.constant_binding = 3;
  options.constant_abi = vorla::shader::kConstantAbiPixel24;
  options.receiver_output = receiver_output;
  options.signed_sources_unrestricted = 1;
  return options;
}

// ps.1.1: tex t0; mul r0, t0, v0 — as the game hands it.
std::shared_ptr<const ir::shader::Module> textured_module() {
  using namespace vorla::shader::testing;
  ShaderTokens tokens(ps1(1));
  tokens.ins(op::kTex, {t(0)}).ins(op::kMul, {r(0), ts(0), vs_(0)}).end();
  const vorla::shader::PixelSealResult sealed = seal_ps(tokens);
  // A gtest ASSERT cannot be used in a function that returns a value, so a failed seal is only
  // recorded here and the module is returned as it is. Callers therefore check it for null before
  // use.
  EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
  return sealed.module;
}

// Common ground for the program tests. SetUp runs the base fixture first, because an override of
// request_winner works on renderer_, and no device is lent here: each test calls lend_device
// itself, so it can also try requests before that. With the hook left empty the depth winner stays
// off.
class RendererPrograms : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    request_winner();
  }
  // The depth winner switch is read from the renderer before the device.
  virtual void request_winner() {}
};

// The first request comes before lend_device and must fail for want of a session. The others have
// a device and fail on their arguments alone.
TEST_F(RendererPrograms, FixedRequestsWithoutASwitchMakeNoProgram) {
  EXPECT_EQ(renderer_->create_fixed_pixel_program(0x01, 0, 0), nullptr) << "no session";
  lend_device();
  EXPECT_EQ(renderer_->create_fixed_pixel_program(0, 0, 0), nullptr);
  // Both masks claim sampler 0 here. The next test passes the disjoint masks 0x01 and 0x02 and
  // does get a program.
  EXPECT_EQ(renderer_->create_fixed_pixel_program(0x01, 0x01, 0), nullptr);
  EXPECT_EQ(renderer_->create_fixed_pixel_program(0, 0, 3), nullptr);
  // A refused request must not use up an identifier, so after four refusals the next one is still
  // 1.
  EXPECT_EQ(Access::next_program_id(*renderer_), 1u);
}

TEST_F(RendererPrograms, FixedProgramsTakeConsecutiveIdentifiersAndTheirVariants) {
  lend_device();
  const std::shared_ptr<PrimitiveRenderer::PixelProgram> cube = renderer_->create_fixed_pixel_program(0x01, 0x02, 0);
  ASSERT_NE(cube, nullptr);
  EXPECT_NE(cube->module, VK_NULL_HANDLE);
  EXPECT_TRUE(cube->fixed_template);
  EXPECT_EQ(cube->session, renderer_->session_id());
  EXPECT_EQ(cube->depth_winner_module, VK_NULL_HANDLE) << "the depth winner is off";
  // The cube mask and the depth mask are the first and second arguments, written in decimal on the
  // second and third lines of the source.
  EXPECT_EQ(line_of(cube->fragment.source, 1), "#define VORLA_CUBE_MASK 1");
  EXPECT_EQ(line_of(cube->fragment.source, 2), "#define VORLA_DEPTH_MASK 2");
  // Each program takes one identifier, so output 1 must get cube->id + 1 and output 2 cube->id +
  // 2. The sum holds only while nothing else is created between the cube program and the end of
  // this loop.
  for (uint8_t output : {1, 2}) {
    SCOPED_TRACE(int(output));
    const auto receiver = renderer_->create_fixed_pixel_program(0, 0, output);
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(receiver->id, cube->id + output);
    // A receiver output fills one of the two variant modules and leaves the other null: 1 gives
    // receiver_module, 2 gives authored_receiver_module.
    EXPECT_EQ(receiver->receiver_module != VK_NULL_HANDLE, output == 1);
    EXPECT_EQ(receiver->authored_receiver_module != VK_NULL_HANDLE, output == 2);
  }
  EXPECT_EQ(testing::count_lines(log(), "Vulkan fixed pixel variant: program=" + std::to_string(cube->id) +
                                            " cube_samplers=0x1"),
            1u);
}

TEST_F(RendererPrograms, SoftShadowFixedProgramCompiles) {
  lend_device();
  // The switch has to be set before the program is requested, since it changes the generated text:
  // the second line then holds the soft shadow define where the test above finds the cube mask.
  Access::set_soft_shadow_sampling(*renderer_, true);
  const auto program = renderer_->create_fixed_pixel_program(0, 0x04, 0);
  ASSERT_NE(program, nullptr);
  EXPECT_NE(program->module, VK_NULL_HANDLE);
  EXPECT_EQ(line_of(program->fragment.source, 1), "#define VORLA_SOFT_SHADOW 1");
}

// A text compiled once is taken from the disk cache by a later process (a
// fresh cache on the same root) without compiling again; an entry that
// does not hold that exact text is rejected and compiled anew.
TEST_F(RendererPrograms, CompiledStagesComeBackFromTheCacheRoot) {
  vorla::testing::ScratchFolder root;
  const std::wstring root_path = root.path().wstring();
  // Puts a new cache object over the same folder into the renderer and returns it. The entries on
  // disk survive while the totals are those of the new object, so the counts below are per
  // opening; the log, in contrast, runs on through the whole test.
  const auto reopen_cache = [&] {
    Access::disk_cache(*renderer_) = make_disk_cache(root_path.c_str());
    return Access::disk_cache(*renderer_);
  };
  std::shared_ptr<DiskCache> cache = reopen_cache();
  ASSERT_NE(cache, nullptr);
  lend_device();
  const std::string compiled_line = "Vulkan runtime shader compiled: stage=fragment";
  // With the depth winner off and no receiver output this request compiles a single fragment
  // stage, hence one log line, one write and one file.
  ASSERT_NE(renderer_->create_fixed_pixel_program(0x01, 0x02, 0), nullptr) << log();
  ASSERT_EQ(testing::count_lines(log(), compiled_line), 1u) << log();
  EXPECT_EQ(cache->totals().writes, 1u);
  std::vector<std::filesystem::path> entries;
  for (const auto& entry : std::filesystem::directory_iterator(root.path())) entries.push_back(entry.path());
  ASSERT_EQ(entries.size(), 1u);

  cache = reopen_cache();
  const auto again = renderer_->create_fixed_pixel_program(0x01, 0x02, 0);
  ASSERT_NE(again, nullptr);
  EXPECT_NE(again->module, VK_NULL_HANDLE);
  EXPECT_EQ(testing::count_lines(log(), compiled_line), 1u) << "taken from the entry, not compiled";
  EXPECT_EQ(cache->totals().hits, 1u);

  // A whole entry under this text's key, made from another text of the
  // same length.
  const std::string& text = again->fragment.source;
  // The key must equal the one the renderer derives for this text, default limits included.
  // Otherwise the altered entry would lie where the renderer does not look and nothing would be
  // rejected.
  const std::string key = compiled_stage_key(kShaderStageFragment, text, ShaderCompileLimits{});
  std::vector<uint32_t> words;
  // The real words are unpacked so that the altered entry is well formed and differs from a good
  // one in its text alone.
  ASSERT_TRUE(unpack_compiled_stage(*cache->find(key), text, kMaxSpirvWords, words));
  std::string other = text;
  const size_t at = other.find("VORLA_CUBE_MASK 1");
  ASSERT_NE(at, std::string::npos);
  // "VORLA_CUBE_MASK " is 16 characters long, so at + 16 is the digit: mask 1 becomes 3 and the
  // length stays the same. A check of the length alone would not notice the change.
  other[at + 16] = '3';
  cache->store(key, pack_compiled_stage(other, words));
  cache = reopen_cache();
  ASSERT_NE(renderer_->create_fixed_pixel_program(0x01, 0x02, 0), nullptr) << log();
  // The second compile line shows that the stored words were not used. The new cache object counts
  // one rejection and one write, the replacement of the altered entry.
  EXPECT_EQ(testing::count_lines(log(), compiled_line), 2u);
  EXPECT_EQ(cache->totals().rejected, 1u);
  EXPECT_EQ(cache->totals().writes, 1u) << "written again whole";
}

// Turns the depth winner on through the hook, which SetUp calls before the test body can lend the
// device.
class RendererProgramsWithWinner : public RendererPrograms {
  void request_winner() override { Access::request_depth_winner(*renderer_); }
};

// The same request, 0, 0, 0, is refused on the plain fixture. With the winner on it needs a
// program, which carries the depth winner module beside the ordinary one.
TEST_F(RendererProgramsWithWinner, MasksZeroMakeAProgramForTheWinner) {
  lend_device();
  const auto program = renderer_->create_fixed_pixel_program(0, 0, 0);
  ASSERT_NE(program, nullptr);
  EXPECT_EQ(line_of(program->fragment.source, 1), "#define VORLA_CUBE_MASK 0");
  EXPECT_EQ(line_of(program->fragment.source, 2), "#define VORLA_DEPTH_MASK 0");
  EXPECT_NE(program->module, VK_NULL_HANDLE);
  EXPECT_NE(program->depth_winner_module, VK_NULL_HANDLE);
}

TEST_F(RendererProgramsWithWinner, PixelShaderProgramWithItsVariants) {
  lend_device();
  const auto module = textured_module();
  ASSERT_NE(module, nullptr);
  uint64_t id = 0;
  {
    // The program is held only inside this block, so that leaving the block destroys it and the
    // destroy line can be looked for afterwards.
    const auto program = renderer_->create_pixel_program(module, {}, executor_options(2), 0x55);
    ASSERT_NE(program, nullptr);
    // The identifier is copied out because the log is searched after the program is gone.
    id = program->id;
    EXPECT_FALSE(program->fixed_template);
    EXPECT_EQ(program->pass_through, 0x55u);
    EXPECT_TRUE(program->signed_bump);
    // The shader samples t0 and reads v0 only, so both masks have just bit 0 set.
    EXPECT_EQ(program->sampler_mask(), 0x01);
    EXPECT_EQ(program->fragment.colors_read, 0x01);
    EXPECT_NE(program->module, VK_NULL_HANDLE);
    EXPECT_NE(program->depth_winner_module, VK_NULL_HANDLE);
    EXPECT_EQ(program->receiver_module, VK_NULL_HANDLE);
    EXPECT_NE(program->authored_receiver_module, VK_NULL_HANDLE);
    // The legacy interface whatever bindings the caller named.
    EXPECT_NE(program->fragment.source.find("layout(set=0,binding=4) uniform sampler2D s0;"), std::string::npos);
    EXPECT_NE(program->fragment.source.find("finish_color(value,value.a,false)"), std::string::npos);
  }
  // The log must be read after the block above has closed; earlier it would lack the destroy line.
  const std::string text = log();
  // The text after the number ends it, so that identifier 1 would not also match 10 or 11.
  EXPECT_EQ(testing::count_lines(text, "pixel program create: id=" + std::to_string(id) +
                                           " words="),
            1u);
  EXPECT_EQ(testing::count_lines(text, "Vulkan session=7 pixel program destroy: id=" + std::to_string(id)), 1u);
}

// Each refusal spoils one thing in a request that is otherwise good, and the last request shows
// the same module being accepted.
TEST_F(RendererPrograms, PixelShaderRefusals) {
  const auto module = textured_module();
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(renderer_->create_pixel_program(module, {}, executor_options(), 0), nullptr) << "no session";
  lend_device();
  EXPECT_EQ(renderer_->create_pixel_program(nullptr, {}, executor_options(), 0), nullptr);
  vorla::shader::PixelGlslOptions model2 = executor_options();
  model2.constant_abi = vorla::shader::kConstantAbiUniforms256;
  EXPECT_EQ(renderer_->create_pixel_program(module, {}, model2, 0), nullptr);
  EXPECT_EQ(renderer_->create_pixel_program(module, {}, executor_options(3), 0), nullptr);
  // The sealed module is const and shared, so the flag is set on a copy and the original stays fit
  // for the request at the end.
  auto flagged = std::make_shared<ir::shader::Module>(*module);
  flagged->fragment_finish[1] = 1;
  EXPECT_EQ(renderer_->create_pixel_program(flagged, {}, executor_options(), 0), nullptr);
  EXPECT_EQ(Access::next_program_id(*renderer_), 1u);
  const auto program = renderer_->create_pixel_program(module, {}, executor_options(1), 0);
  ASSERT_NE(program, nullptr);
  // Identifier 1 goes to the first program that is really made, whatever was refused before it.
  EXPECT_EQ(program->id, 1u);
  EXPECT_NE(program->receiver_module, VK_NULL_HANDLE);
  EXPECT_EQ(program->depth_winner_module, VK_NULL_HANDLE) << "the depth winner is off";
}

}  // namespace
}  // namespace vorla::vk
