// The device's shader API: handles, current shaders, constants, token
// queries, deletion and state-block parts, over the real bridge, IR session
// and client with the recording back end of the command-stream tests.
//
// Shader handles come from one process-wide counter; every case starts it
// afresh, so the cases share a process and still see handles from 0x80000001.

#include "runtime/d3d8vk/device/shader_api.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/log_setup.h"
#include "runtime/d3d8vk/bridge/bridge_programs.h"
#include "tests/d3d8vk/recording_bridge.h"
#include "tests/shader/token_builder.h"
#include "tests/support/scratch.h"

namespace vorla::vk {
namespace {

// D3DFVF_XYZ is 0x002 and D3DFVF_DIFFUSE is 0x040, so the code is 0x42. Such a vertex has three
// floats and one packed colour, 12 + 4 = 16 bytes; the FVF log line expected below carries both
// numbers.
constexpr uint32_t kFvfXyzDiffuse = D3DFVF_XYZ | D3DFVF_DIFFUSE;

// The log at trace level in a scratch folder.
class ShaderLogFixture : public ::testing::Test {
 protected:
  // The ini file has to exist before configure_logging reads it. A fatal failure here keeps the
  // test body from running, so no case goes on to search a log that was never set up.
  void SetUp() override {
    vorla::testing::write_file(folder_ / "VORLA.ini", "[Diagnostics]\r\nLogLevel=4\r\n");
    ASSERT_TRUE(configure_logging((folder_ / "VORLA.ini").wstring().c_str(),
                                  (folder_ / "VORLA.log").wstring().c_str(), folder_.path().wstring().c_str()));
  }
  // Reads the file afresh on each call, so lines written since the last check are seen.
  std::string log() const { return vorla::testing::read_file(folder_ / "VORLA.log"); }
  // Finds the text anywhere in the log so far. The start of a line is enough, and a matching line
  // from an earlier step of the same test also counts.
  bool logged(const std::string& line) const { return log().find(line) != std::string::npos; }

  vorla::testing::ScratchFolder folder_;
};

using ShaderApiFvfTest = ShaderLogFixture;

// These cases build a ShaderApi without a bridge, which is enough because no program is created in
// them.
TEST_F(ShaderApiFvfTest, FvfCodesAndZeroAreKnownWithoutATableEntry) {
  ShaderApi api;
  EXPECT_TRUE(is_known_vertex_handle(api, 0));
  EXPECT_TRUE(is_known_vertex_handle(api, kFvfXyzDiffuse));
  EXPECT_TRUE(is_known_vertex_handle(api, D3DFVF_XYZRHW | D3DFVF_TEX1));
  EXPECT_FALSE(is_known_vertex_handle(api, 0x80000001)) << "a shader handle no table holds";
  EXPECT_FALSE(is_known_vertex_handle(api, D3DFVF_XYZ | D3DFVF_XYZRHW)) << "two position kinds";

  // An empty record is enough to make the handle known: the answer depends on the key being in the
  // table, not on what the record holds.
  api.vertex_shaders.emplace(0x80000001, VertexShaderRecord{});
  EXPECT_TRUE(is_known_vertex_handle(api, 0x80000001));
}

// The last argument of the set calls chooses the target: null changes the current state, while a
// block takes the change in its place.
TEST_F(ShaderApiFvfTest, SettingAnFvfCodeMakesItCurrentWithoutAShaderRecord) {
  ShaderApi api;
  ASSERT_EQ(shader_api_set_vertex_shader(api, kFvfXyzDiffuse, nullptr), D3D_OK);
  EXPECT_EQ(api.current_vertex_shader, kFvfXyzDiffuse);
  EXPECT_EQ(find_current_vertex_shader(api), nullptr) << "an FVF code has no shader record";
  EXPECT_TRUE(logged("Vulkan FVF: value=0x42 bytes=16 transformed=0 normal=0 diffuse=1 specular=0 texture_sets=0"))
      << log();
  EXPECT_TRUE(logged("Vulkan shader API bind: stage=vertex handle=0x42 recording=0 embedded_constants=0"));

  EXPECT_EQ(shader_api_set_vertex_shader(api, 0x80000003, nullptr), D3DERR_INVALIDCALL);
  EXPECT_EQ(api.current_vertex_shader, kFvfXyzDiffuse) << "a refusal changes nothing";
  EXPECT_TRUE(logged("Vulkan shader API rejected: operation=set-vertex handle=0x80000003 "
                     "reason=unknown, stale or unsupported FVF handle"));

  // Zero is accepted by both stages and means that no shader is selected, whereas an odd handle
  // that is missing from the table is refused.
  ASSERT_EQ(shader_api_set_vertex_shader(api, 0, nullptr), D3D_OK);
  EXPECT_EQ(api.current_vertex_shader, 0u);
  ASSERT_EQ(shader_api_set_pixel_shader(api, 0, nullptr), D3D_OK);
  EXPECT_EQ(find_current_pixel_shader(api), nullptr);
  EXPECT_EQ(shader_api_set_pixel_shader(api, 0x80000005, nullptr), D3DERR_INVALIDCALL);
}

TEST_F(ShaderApiFvfTest, RecordingWritesTheBlockAndLeavesTheCurrentShader) {
  ShaderApi api;
  ShaderBlockState block;
  ASSERT_EQ(shader_api_set_vertex_shader(api, kFvfXyzDiffuse, &block), D3D_OK);
  EXPECT_EQ(block.vertex_shader, kFvfXyzDiffuse);
  EXPECT_TRUE(block.vertex_captured);
  EXPECT_EQ(api.current_vertex_shader, 0u);
  // The handle is checked while recording too: 1 is neither a usable FVF code nor a handle in the
  // table, so the block keeps the 0x42 it took before.
  EXPECT_EQ(shader_api_set_vertex_shader(api, 1, &block), D3DERR_INVALIDCALL);
  EXPECT_EQ(block.vertex_shader, kFvfXyzDiffuse);
}

using namespace vorla::shader::testing;

// Four tokens: the stream selector, an element for v0, an element for v1 and the end mark. This is
// the declaration_words=4 of the creation log line.
std::vector<uint32_t> position_colour_declaration() {
  DeclarationTokens declaration;
  declaration.stream(0).element(0, kFloat3).element(1, kD3dColor).end();
  return declaration.tokens();
}

// oPos = v0, oD0 = v1.
std::vector<uint32_t> position_colour_vs() {
  // Eight words: the version, two mov instructions of three words each (opcode, destination,
  // source) and the end token.
  ShaderTokens vs(kVs11);
  vs.ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).ins(op::kMov, {dst(kColorOut, 0), src(kInput, 1)}).end();
  return vs.tokens();
}

// r0 = v0.
std::vector<uint32_t> colour_ps() {
  // Five words: the version, one three-word mov and the end token.
  ShaderTokens ps(ps1(1));
  ps.ins(op::kMov, {dst(kTemp, 0), src(kInput, 0)}).end();
  return ps.tokens();
}

// r0 = t0 * t2: stages 0 and 2 sampled.
std::vector<uint32_t> two_stage_ps(uint32_t minor) {
  // In ps.1.4 the texture load names its coordinate source and writes a temporary register, while
  // in the earlier 1.x models it has one operand, the t register that receives the sample. Both
  // branches read the same two stages and leave stage 1 untouched, which the projection test
  // relies on.
  ShaderTokens ps(ps1(minor));
  if (minor == 4) {
    ps.ins(op::kTex, {dst(kTemp, 0), src(kTexture, 0)})
        .ins(op::kTex, {dst(kTemp, 2), src(kTexture, 2)})
        .ins(op::kMul, {dst(kTemp, 0), src(kTemp, 0), src(kTemp, 2)});
  } else {
    ps.ins(op::kTex, {dst(kTexture, 0)})
        .ins(op::kTex, {dst(kTexture, 2)})
        .ins(op::kMul, {dst(kTemp, 0), src(kTexture, 0), src(kTexture, 2)});
  }
  return ps.end().tokens();
}

// def c1, then r0 = c1.
std::vector<uint32_t> defining_ps(float x) {
  // The first component comes from the caller so that a test can recognise the shader's own c1 =
  // (x, 0.25, 0, 1) among constants set by other means.
  ShaderTokens ps(ps1(1));
  ps.ins(op::kDef, {dst(kConst, 1), float_bits(x), float_bits(0.25f), float_bits(0.0f), float_bits(1.0f)})
      .ins(op::kMov, {dst(kTemp, 0), src(kConst, 1)})
      .end();
  return ps.tokens();
}

// Adds a bridge and a device-side shader table to the log fixture, along with helpers that create
// shaders and recognise refusals.
class ShaderApiTest : public ShaderLogFixture {
 protected:
  void SetUp() override {
    ShaderLogFixture::SetUp();
    // The counter n gives the handle 0x80000000 + 2n + 1, so after zero the next creations return
    // 0x80000001, 0x80000003 and 0x80000005. Without this call the handles would depend on which
    // cases ran earlier in the process.
    set_shader_handle_counter_for_testing(0);
  }
  // Uses EXPECT because the ASSERT macros cannot be used in a function that returns a value. A
  // failed creation is reported and its handle passed on, so the caller carries on.
  uint32_t create_vs(const std::vector<uint32_t>& declaration = position_colour_declaration(),
                     const std::vector<uint32_t>& function = position_colour_vs()) {
    uint32_t handle = 0;
    EXPECT_EQ(shader_api_create_vertex_shader(api, declaration.data(), function.data(), &handle, 0), D3D_OK) << log();
    return handle;
  }
  uint32_t create_ps(const std::vector<uint32_t>& function = colour_ps()) {
    uint32_t handle = 0;
    EXPECT_EQ(shader_api_create_pixel_shader(api, function.data(), &handle), D3D_OK) << log();
    return handle;
  }
  // Builds the start of a refusal line with the handle in unpadded hex, so zero is "0x0" and 95 is
  // "0x5f". The handle field does not always hold a handle: the tests also expect usage flags or a
  // first register there.
  bool refused(const std::string& operation, uint32_t handle, const std::string& reason) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%lx", static_cast<unsigned long>(handle));
    return logged("Vulkan shader API rejected: operation=" + operation + " handle=" + hex + " reason=" + reason);
  }

  // Declared before the ShaderApi because that member's initialiser takes the address of this
  // bridge; members are built in order of declaration and destroyed in reverse.
  vorla::testing::RecordingBridge rig;
  ShaderApi api{&rig.bridge(), nullptr};
};

// Two tables with separate bridges take their handles in turn from the one counter, and vertex and
// pixel shaders share it as well, so the three creations give the odd handles 1, 3 and 5 above
// 0x80000000.
TEST_F(ShaderApiTest, HandlesCountFromOneAcrossKindsAndDevices) {
  vorla::testing::RecordingBridge other_rig;
  ShaderApi other{&other_rig.bridge(), nullptr};
  EXPECT_EQ(create_vs(), 0x80000001u);
  uint32_t handle = 0;
  const std::vector<uint32_t> ps = colour_ps();
  ASSERT_EQ(shader_api_create_pixel_shader(other, ps.data(), &handle), D3D_OK);
  EXPECT_EQ(handle, 0x80000003u);
  EXPECT_EQ(create_ps(), 0x80000005u);
  // streams=0x1 is the mask of stream 0, and inputs=0x3 has bits 0 and 1 set for v0 and v1.
  EXPECT_TRUE(logged("Vulkan API vertex shader create: handle=0x80000001 function_words=8 declaration_words=4 "
                     "streams=0x1 inputs=0x3"))
      << log();
  EXPECT_TRUE(logged("Vulkan API pixel shader create: handle=0x80000003 function_words=5 definitions=device"));
  // Done by hand because this second table is local to the test and its programs belong to
  // other_rig's bridge, which must still exist when they are released.
  shader_api_destroy(other);
}

TEST_F(ShaderApiTest, ExhaustedHandleSpaceRefusesAndDropsTheProgram) {
  // The highest counter value that still fits: 2 * 0x3FFFFFFF + 1 is 0x7FFFFFFF, and with the top
  // bit set that is 0xFFFFFFFF. One step further would wrap round to handles already given out.
  set_shader_handle_counter_for_testing(0x3FFFFFFF);
  EXPECT_EQ(create_ps(), 0xFFFFFFFFu) << "the last handle";
  // Drops the messages of the successful creation, so that the counts below belong to the refused
  // one alone.
  rig.sent.forget();
  const std::vector<uint32_t> ps = colour_ps();
  // A value that no creation returns, to show that the refusal itself writes the zero.
  uint32_t handle = 7;
  EXPECT_EQ(shader_api_create_pixel_shader(api, ps.data(), &handle), D3DERR_INVALIDCALL);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(refused("create-pixel", 0, "handle space exhausted"));
  // The program is already created when the handle is found to be missing, so the refusal has to
  // release it or it would leak.
  EXPECT_EQ(rig.sent_of<ir::CreateProgram>().size(), 1u);
  EXPECT_EQ(rig.sent_of<ir::ReleaseResource>().size(), 1u) << "the imported program is released";
  EXPECT_EQ(api.pixel_shaders.size(), 1u);
}

TEST_F(ShaderApiTest, BudgetOf4096LiveShadersAcrossBothTables) {
  const uint32_t first = create_vs();
  const VertexShaderRecord sample = api.vertex_shaders.at(first);
  // Records sharing one program stand for shaders created earlier.
  for (uint32_t i = 1; i < 4095; ++i) api.vertex_shaders.emplace(i * 2, sample);
  ASSERT_EQ(api.vertex_shaders.size(), 4095u);
  const uint32_t last = create_ps();
  EXPECT_NE(last, 0u) << "the 4096th";

  const std::vector<uint32_t> declaration = position_colour_declaration();
  const std::vector<uint32_t> vs = position_colour_vs();
  const std::vector<uint32_t> ps = colour_ps();
  uint32_t handle = 0;
  // The budget counts both tables together: 4095 vertex records and one pixel record refuse a
  // further shader of either kind.
  EXPECT_EQ(shader_api_create_vertex_shader(api, declaration.data(), vs.data(), &handle, 0), D3DERR_INVALIDCALL);
  EXPECT_EQ(shader_api_create_pixel_shader(api, ps.data(), &handle), D3DERR_INVALIDCALL);
  EXPECT_TRUE(refused("create-vertex", 0, "handle budget"));
  EXPECT_TRUE(refused("create-pixel", 0, "handle budget"));

  ASSERT_EQ(shader_api_delete_pixel_shader(api, last), D3D_OK);
  EXPECT_NE(create_ps(), 0u) << "one Delete makes room again";
  // Takes the copies out again before the table is destroyed, so that the shared program is left
  // with its one real record.
  for (uint32_t i = 1; i < 4095; ++i) api.vertex_shaders.erase(i * 2);
  shader_api_destroy(api);
}

TEST_F(ShaderApiTest, CreationRefusalsLeaveNoRecordAndAZeroOutput) {
  const std::vector<uint32_t> declaration = position_colour_declaration();
  const std::vector<uint32_t> vs = position_colour_vs();
  const std::vector<uint32_t> ps = colour_ps();
  // Opcode 3 is SUB. The next program carries a DEF in its body, and both are expected to be
  // refused with the same reason.
  ShaderTokens sub(kVs11);
  sub.ins(3, {dst(kTemp, 0), src(kInput, 0), src(kInput, 1)}).ins(op::kMov, {dst(kRasterOut, 0), src(kTemp, 0)}).end();
  ShaderTokens body_def(kVs11);
  body_def.ins(op::kDef, {dst(kConst, 0), float_bits(1), float_bits(1), float_bits(1), float_bits(1)})
      .ins(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)})
      .end();
  // Vertex constants run from c0 to c95, so one constant at 96 is the first that lies outside. The
  // declaration decoder refuses it before the function matters.
  DeclarationTokens beyond_c95;
  beyond_c95.stream(0).element(0, kFloat3).constants(96, 1).end();
  // The name is qualified because the local vector vs hides the helper function of the same name.
  // The 2.0 program is expected to fail at program creation, not with the version refusal that the
  // pixel program gets.
  ShaderTokens vs20(vorla::shader::testing::vs(2, 0));
  vs20.ins2(op::kMov, {dst(kRasterOut, 0), src(kInput, 0)}).end();

  // Each row differs from a valid creation in one respect. For the usage rows the log's handle
  // field carries the flags: 0x20 is refused, and so is 0x11, although its 0x10 part alone is
  // accepted at the end of the test.
  const struct {
    const uint32_t* declaration;
    const uint32_t* function;
    uint32_t usage;
    const char* operation;
    uint32_t handle_field;
    const char* reason;  // null: the line is the decoder's own
  } cases[] = {
      {declaration.data(), vs.data(), 0x20, "create-vertex", 0x20, "unsupported usage flags"},
      {declaration.data(), vs.data(), 0x11, "create-vertex", 0x11, "unsupported usage flags"},
      {declaration.data(), nullptr, 0, "create-vertex", 0, "declaration-only shader not implemented"},
      {declaration.data(), ps.data(), 0, "create-vertex", 0, "requires vertex shader model 1.1"},
      {declaration.data(), sub.data(), 0, "create-vertex", 0, "native VS1.1 rejects raw SUB and body DEF"},
      {declaration.data(), body_def.data(), 0, "create-vertex", 0, "native VS1.1 rejects raw SUB and body DEF"},
      {beyond_c95.data(), vs.data(), 0, "create-vertex-declaration", 0, nullptr},
      {declaration.data(), vs20.data(), 0, "create-vertex", 0, "GPU compilation failed"},
  };
  for (const auto& c : cases) {
    // Starts from a non-zero value in each round, so that the zero checked below must come from
    // the refused call.
    uint32_t handle = 7;
    EXPECT_EQ(shader_api_create_vertex_shader(api, c.declaration, c.function, &handle, c.usage), D3DERR_INVALIDCALL)
        << c.operation << " " << (c.reason != nullptr ? c.reason : "decoder");
    EXPECT_EQ(handle, 0u);
    if (c.reason != nullptr) {
      EXPECT_TRUE(refused(c.operation, c.handle_field, c.reason)) << c.reason << "\n" << log();
    } else {
      // The decoder words its own reason, so just the operation name is compared.
      EXPECT_TRUE(logged(std::string("operation=") + c.operation)) << log();
    }
  }
  // Without an output pointer there is nowhere to write the zero, and the call is still refused
  // with a logged reason.
  EXPECT_EQ(shader_api_create_vertex_shader(api, declaration.data(), vs.data(), nullptr, 0), D3DERR_INVALIDCALL);
  EXPECT_TRUE(refused("create-vertex", 0, "null output"));
  uint32_t handle = 7;
  EXPECT_EQ(shader_api_create_pixel_shader(api, vs.data(), &handle), D3DERR_INVALIDCALL);
  EXPECT_EQ(handle, 0u);
  EXPECT_TRUE(refused("create-pixel", 0, "requires pixel shader model 1.x"));
  // Checked after the whole series, so a record left behind by one of the refusals would show
  // here.
  EXPECT_TRUE(api.vertex_shaders.empty());
  EXPECT_TRUE(api.pixel_shaders.empty());

  EXPECT_EQ(shader_api_create_vertex_shader(api, declaration.data(), vs.data(), &handle, 0x10), D3D_OK)
      << "software processing is accepted";
  EXPECT_TRUE(logged("Vulkan vertex shader request: declaration="));
  shader_api_destroy(api);
}

TEST_F(ShaderApiTest, FailedProgramCreationReleasesTheInputLayoutOnce) {
  // Makes the back end turn down program creation while the input layout, a separate resource,
  // still succeeds.
  rig.fail_every<ir::CreateProgram>();
  const std::vector<uint32_t> declaration = position_colour_declaration();
  const std::vector<uint32_t> vs = position_colour_vs();
  uint32_t handle = 7;
  EXPECT_EQ(shader_api_create_vertex_shader(api, declaration.data(), vs.data(), &handle, 0), D3DERR_INVALIDCALL);
  EXPECT_TRUE(refused("create-vertex", 0, "GPU compilation failed"));
  const auto layouts = rig.sent_of<ir::CreateInputLayout>();
  const auto releases = rig.sent_of<ir::ReleaseResource>();
  // One layout and one release with the same identity: the layout made for the failed shader is
  // given back, and not twice.
  ASSERT_EQ(layouts.size(), 1u);
  ASSERT_EQ(releases.size(), 1u);
  EXPECT_EQ(releases[0].resource.identity, layouts[0].resource.identity);
}

// A range is valid when first + count stays within the register file, 96 registers for vertex and
// 8 for pixel shaders. So 95 with count 1 passes, 95 with count 2 ends at 97 and fails, and an
// empty range may start at 96 but not at 97.
TEST_F(ShaderApiTest, ConstantRangesOfBothStages) {
  const float four[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  // A null pointer is accepted only with count 0. The row starting at 0xFFFFFFFF guards against
  // overflow: adding 2 in 32 bits gives 1, which a plain comparison of the sum would let through.
  const struct {
    ShaderStage stage;
    uint32_t first;
    bool data;
    uint32_t count;
    HRESULT expected;
  } cases[] = {
      {ShaderStage::Vertex, 95, true, 1, D3D_OK},
      {ShaderStage::Vertex, 95, true, 2, D3DERR_INVALIDCALL},
      {ShaderStage::Vertex, 97, true, 0, D3DERR_INVALIDCALL},
      {ShaderStage::Vertex, 96, false, 0, D3D_OK},
      {ShaderStage::Vertex, 0, false, 1, D3DERR_INVALIDCALL},
      {ShaderStage::Vertex, 0xFFFFFFFF, true, 2, D3DERR_INVALIDCALL},
      {ShaderStage::Pixel, 7, true, 1, D3D_OK},
      {ShaderStage::Pixel, 6, true, 2, D3D_OK},
      {ShaderStage::Pixel, 7, true, 2, D3DERR_INVALIDCALL},
      {ShaderStage::Pixel, 8, false, 0, D3D_OK},
      {ShaderStage::Pixel, 9, true, 0, D3DERR_INVALIDCALL},
  };
  for (const auto& c : cases) {
    const char* stage = c.stage == ShaderStage::Vertex ? "vertex" : "pixel";
    // Setting and getting follow the same range rules, so one expected result serves both. The get
    // comes second and so reads back what the set has just stored.
    EXPECT_EQ(shader_api_set_constants(api, c.stage, c.first, c.data ? four : nullptr, c.count, nullptr), c.expected)
        << stage << " set " << c.first << "," << c.count;
    float out[8] = {};
    EXPECT_EQ(shader_api_get_constants(api, c.stage, c.first, c.data ? out : nullptr, c.count), c.expected)
        << stage << " get " << c.first << "," << c.count;
    if (c.expected == D3D_OK && c.count != 0) {
      // A register is four floats, 16 bytes, so count 2 compares all eight values of the input.
      EXPECT_EQ(0, std::memcmp(out, four, c.count * 16)) << stage << " " << c.first;
    }
  }
  // The handle field of these lines holds the first register of the range, printed in hex.
  EXPECT_TRUE(refused("set-constants", 95, "invalid register range or input"));
  EXPECT_TRUE(refused("get-constants", 97, "invalid register range or output"));
  EXPECT_TRUE(logged("Vulkan shader API constants: stage=pixel first=6 count=2 recording=0"));

  ShaderBlockState block;
  // Two registers from c10: the first four floats go to c10 and the next four to c11, so c11
  // starts with 5. No case above wrote c11 in the current constants, which is why it must still
  // read zero there.
  ASSERT_EQ(shader_api_set_constants(api, ShaderStage::Vertex, 10, four, 2, &block), D3D_OK);
  EXPECT_TRUE(block.vertex_constant_mask.test(10) && block.vertex_constant_mask.test(11));
  EXPECT_EQ(block.vertex_constant_mask.count(), 2u);
  EXPECT_EQ(block.vertex_constants[11][0], 5.0f);
  EXPECT_EQ(api.vertex_constants[11][0], 0.0f) << "recording leaves the current constants";
}

TEST_F(ShaderApiTest, TokenQueriesFollowTheSizeProtocol) {
  const std::vector<uint32_t> declaration = position_colour_declaration();
  const std::vector<uint32_t> function = position_colour_vs();
  const uint32_t vs = create_vs(declaration, function);
  const uint32_t ps = create_ps();

  uint32_t size = 0;
  // A null buffer asks for the size alone. Sizes are in bytes, so the eight-word function reports
  // 32.
  ASSERT_EQ(shader_api_query_tokens(api, vs, ShaderStage::Vertex, ShaderTokenKind::Function, nullptr, &size), D3D_OK);
  EXPECT_EQ(size, function.size() * 4);
  std::vector<uint32_t> out(function.size(), 0);
  // One byte short, 31 for 32: the refusal must neither copy part of the tokens nor write the
  // needed size back.
  size = static_cast<uint32_t>(function.size() * 4 - 1);
  EXPECT_EQ(shader_api_query_tokens(api, vs, ShaderStage::Vertex, ShaderTokenKind::Function, out.data(), &size),
            D3DERR_INVALIDCALL);
  EXPECT_EQ(size, function.size() * 4 - 1) << "a refusal leaves the size";
  EXPECT_EQ(out[0], 0u);
  EXPECT_TRUE(refused("query", vs, "output buffer too small"));
  // The claimed size may exceed what is stored; the call copies the real 32 bytes and reports
  // them. The vector is no larger than that, so a copy driven by the claimed 4096 would run past
  // its end.
  size = 4096;
  ASSERT_EQ(shader_api_query_tokens(api, vs, ShaderStage::Vertex, ShaderTokenKind::Function, out.data(), &size),
            D3D_OK);
  EXPECT_EQ(size, function.size() * 4);
  EXPECT_EQ(out, function);

  std::vector<uint32_t> declared(declaration.size(), 0);
  size = static_cast<uint32_t>(declaration.size() * 4);
  ASSERT_EQ(shader_api_query_tokens(api, vs, ShaderStage::Vertex, ShaderTokenKind::Declaration, declared.data(),
                                    &size),
            D3D_OK);
  EXPECT_EQ(declared, declaration);

  EXPECT_EQ(shader_api_query_tokens(api, vs, ShaderStage::Vertex, ShaderTokenKind::Function, nullptr, nullptr),
            D3DERR_INVALIDCALL);
  EXPECT_TRUE(refused("query", vs, "null size output"));
  // The stage argument picks the table that is searched, so a live pixel handle is unknown when
  // asked for as a vertex shader.
  EXPECT_EQ(shader_api_query_tokens(api, ps, ShaderStage::Vertex, ShaderTokenKind::Function, nullptr, &size),
            D3DERR_INVALIDCALL)
      << "a pixel handle is no vertex shader";
  EXPECT_TRUE(refused("query", ps, "unknown or stale handle"));
  ASSERT_EQ(shader_api_query_tokens(api, ps, ShaderStage::Pixel, ShaderTokenKind::Function, nullptr, &size), D3D_OK);
  EXPECT_EQ(size, colour_ps().size() * 4);
  shader_api_destroy(api);
}

TEST_F(ShaderApiTest, SelectionLoadsEmbeddedConstants) {
  DeclarationTokens declaration;
  // The declaration itself carries a value for c5, which selecting the shader must copy into the
  // current constants.
  declaration.stream(0).element(0, kFloat3).element(1, kD3dColor).constants(5, 1).end();
  const uint32_t vs = create_vs(declaration.tokens());
  ASSERT_EQ(shader_api_set_vertex_shader(api, vs, nullptr), D3D_OK);
  // Compares addresses: the lookup returns the record in the table, not a copy.
  EXPECT_EQ(find_current_vertex_shader(api), &api.vertex_shaders.at(vs));
  // The four expected patterns follow each other from 1.0f (0x3F800000) upwards and differ in the
  // last bits, so they are compared as integers, where a rounding change could not hide.
  for (uint32_t k = 0; k < 4; ++k) {
    uint32_t bits;
    std::memcpy(&bits, &api.vertex_constants[5][k], 4);
    EXPECT_EQ(bits, 0x3F800000u + k);
  }
  EXPECT_TRUE(logged("Vulkan shader API bind: stage=vertex handle=0x" + [&] {
    char hex[16];
    std::snprintf(hex, sizeof hex, "%lx", static_cast<unsigned long>(vs));
    return std::string(hex);
  }() + " recording=0 embedded_constants=1"))
      << log();

  const uint32_t ps = create_ps(defining_ps(0.5f));
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3D_OK);
  EXPECT_EQ(api.pixel_constants[1], (ShaderConstant{0.5f, 0.25f, 0.0f, 1.0f}));
  EXPECT_TRUE(logged("recording=0 embedded_constants=1")) << log();

  // When recording, the constant that the shader defines goes into the block along with the
  // handle: mask 0x2 is bit 1, for c1.
  ShaderBlockState block;
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, &block), D3D_OK);
  EXPECT_TRUE(block.pixel_captured);
  EXPECT_EQ(block.pixel_constant_mask.to_ulong(), 0x2u);
  shader_api_destroy(api);
}

TEST_F(ShaderApiTest, DeletionClearsTheCurrentShaderAndBlocksThatNameItRefuse) {
  const uint32_t ps = create_ps();
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3D_OK);
  // The block keeps the handle value, so it can go on naming a shader after that shader is
  // deleted.
  const ShaderBlockState block = shader_api_create_block_state(api, kStateBlockPixel);
  EXPECT_EQ(block.pixel_shader, ps);
  rig.sent.forget();

  ASSERT_EQ(shader_api_delete_pixel_shader(api, ps), D3D_OK);
  EXPECT_EQ(api.current_pixel_shader, 0u);
  EXPECT_EQ(rig.sent_of<ir::ReleaseResource>().size(), 1u);
  EXPECT_EQ(shader_api_delete_pixel_shader(api, ps), D3DERR_INVALIDCALL) << "handles are never reused";
  EXPECT_TRUE(refused("delete-pixel", ps, "unknown or stale handle"));
  EXPECT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3DERR_INVALIDCALL);

  // Changes c0 after the capture, so that applying even the constants of the block would overwrite
  // the 9. The block must be checked as a whole before its first write.
  const float value[4] = {9, 9, 9, 9};
  ASSERT_EQ(shader_api_set_constants(api, ShaderStage::Pixel, 0, value, 1, nullptr), D3D_OK);
  EXPECT_EQ(shader_api_validate_block(api, block), D3DERR_INVALIDCALL);
  EXPECT_EQ(shader_api_apply_block(api, block), D3DERR_INVALIDCALL);
  EXPECT_EQ(api.pixel_constants[0][0], 9.0f) << "nothing of the block is applied";
  EXPECT_TRUE(refused("apply-block", ps, "state block references a deleted shader"));

  const uint32_t vs = create_vs();
  ASSERT_EQ(shader_api_set_vertex_shader(api, vs, nullptr), D3D_OK);
  ASSERT_EQ(shader_api_delete_vertex_shader(api, vs), D3D_OK);
  EXPECT_EQ(api.current_vertex_shader, 0u);
  EXPECT_FALSE(is_known_vertex_handle(api, vs));
  EXPECT_TRUE(logged("reason=delete"));
}

TEST_F(ShaderApiTest, PixelBlockAppliesConstantsFirstAndAllStateBlockLast) {
  const uint32_t ps = create_ps(defining_ps(0.5f));
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3D_OK);
  // c1 was 0.5 from the shader's own definition and is now 7. Both blocks capture the 7 together
  // with the shader, so the order of applying decides which value is left.
  const float mine[4] = {7, 7, 7, 7};
  ASSERT_EQ(shader_api_set_constants(api, ShaderStage::Pixel, 1, mine, 1, nullptr), D3D_OK);
  const ShaderBlockState pixel = shader_api_create_block_state(api, kStateBlockPixel);
  const ShaderBlockState all = shader_api_create_block_state(api, kStateBlockAll);
  EXPECT_TRUE(pixel.constants_first);
  EXPECT_FALSE(all.constants_first);
  EXPECT_FALSE(pixel.vertex_captured);
  EXPECT_EQ(all.vertex_constant_mask.count(), 96u);

  // Constants go in first, giving c1 = 7; then the shader is selected and loads its embedded 0.5
  // over it.
  ASSERT_EQ(shader_api_apply_block(api, pixel), D3D_OK);
  EXPECT_EQ(api.pixel_constants[1][0], 0.5f) << "the shader's embedded constant wins";
  EXPECT_TRUE(logged("Vulkan shader API block apply: vertex=0 pixel=1 vertex_constants=0 pixel_constants=8 "
                     "shaders_after_constants=1"));
  // The reverse order: selecting the shader loads 0.5, and the captured constants written
  // afterwards put the 7 back.
  ASSERT_EQ(shader_api_apply_block(api, all), D3D_OK);
  EXPECT_EQ(api.pixel_constants[1][0], 7.0f) << "the block's constant wins";

  // A vertex-state block brings back the FVF code it captured.
  ASSERT_EQ(shader_api_set_vertex_shader(api, kFvfXyzDiffuse, nullptr), D3D_OK);
  ShaderBlockState vertex = shader_api_create_block_state(api, kStateBlockVertex);
  // Clears the selection, so that the FVF code found afterwards can only come from the block.
  ASSERT_EQ(shader_api_set_vertex_shader(api, 0, nullptr), D3D_OK);
  ASSERT_EQ(shader_api_apply_block(api, vertex), D3D_OK);
  EXPECT_EQ(api.current_vertex_shader, kFvfXyzDiffuse);
  shader_api_destroy(api);
}

// The two stages are treated differently on purpose of the test: both get 3 in c4, and after the
// reset the vertex value is zero while the pixel value is still 3.
TEST_F(ShaderApiTest, ResetZeroesVertexConstantsAndKeepsPixelConstantsAndShaders) {
  const uint32_t vs = create_vs();
  const uint32_t ps = create_ps();
  ASSERT_EQ(shader_api_set_vertex_shader(api, vs, nullptr), D3D_OK);
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3D_OK);
  const float value[4] = {3, 3, 3, 3};
  ASSERT_EQ(shader_api_set_constants(api, ShaderStage::Vertex, 4, value, 1, nullptr), D3D_OK);
  ASSERT_EQ(shader_api_set_constants(api, ShaderStage::Pixel, 4, value, 1, nullptr), D3D_OK);
  shader_api_reset(api);
  EXPECT_EQ(api.current_vertex_shader, 0u);
  EXPECT_EQ(api.current_pixel_shader, 0u);
  EXPECT_EQ(api.vertex_constants[4][0], 0.0f);
  EXPECT_EQ(api.pixel_constants[4][0], 3.0f);
  // A reset unselects the shaders but keeps their records, so handles created earlier remain
  // usable.
  EXPECT_TRUE(is_known_vertex_handle(api, vs));
  EXPECT_TRUE(logged("Vulkan shader API reset: vertex_programs=1 pixel_programs=1 pixel_constants=preserved"));
  shader_api_destroy(api);
}

// Bit n of the mask asks for projection on stage n. Bits for stages that the shader does not
// sample are dropped, and if none remain the base program is returned.
TEST_F(ShaderApiTest, ProjectionVariantsAreMadeOnceAndNeverForPs14) {
  EXPECT_EQ(pixel_projection_variant(api, 0x05), nullptr) << "no current pixel shader";
  const uint32_t ps = create_ps(two_stage_ps(1));
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3D_OK);
  // Copies the shared pointer, which makes the test a holder of the program; the release counts at
  // the end depend on this.
  auto base = api.pixel_shaders.at(ps).program;
  EXPECT_EQ(pixel_projection_variant(api, 0), base);
  EXPECT_EQ(pixel_projection_variant(api, 0x02), base) << "stage 1 is not read";
  rig.sent.forget();
  const uint64_t imports = rig.bridge().counters().pixel_imports;

  // 0x07 asks for stages 0 to 2, but the shader samples 0 and 2, so the variant is made for 0x05.
  // Asking for 0x05 afterwards must find that same variant.
  auto variant = pixel_projection_variant(api, 0x07);
  ASSERT_NE(variant, nullptr);
  EXPECT_NE(variant, base);
  // The variant shares the module of the base program and differs in the projected mask sent when
  // it is created, so the import counter must stand still.
  EXPECT_EQ(variant->module, base->module);
  EXPECT_EQ(rig.bridge().counters().pixel_imports, imports) << "made without sealing again";
  const auto creations = rig.sent_of<ir::CreateProgram>();
  ASSERT_EQ(creations.size(), 1u);
  EXPECT_EQ(creations[0].description.projected_mask, 0x05);
  EXPECT_TRUE(logged("stages=0x5 cached=1")) << log();
  EXPECT_EQ(pixel_projection_variant(api, 0x05), variant) << "cached";
  EXPECT_EQ(rig.sent_of<ir::CreateProgram>().size(), 1u);

  // Samples the same two stages as the first shader, so the base program comes back because of the
  // shader version and not because the mask is empty.
  const uint32_t ps14 = create_ps(two_stage_ps(4));
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps14, nullptr), D3D_OK);
  EXPECT_EQ(pixel_projection_variant(api, 0x05), api.pixel_shaders.at(ps14).program);

  // The test's own references stand for a draw being prepared.
  rig.sent.forget();
  ASSERT_EQ(shader_api_delete_pixel_shader(api, ps), D3D_OK);
  EXPECT_TRUE(rig.sent_of<ir::ReleaseResource>().empty()) << "other holders keep both programs";
  // Deleting the shader gave up the table's hold on both programs. These calls give up the test's,
  // and the release message goes out for each program at that point.
  rig.bridge().release_pixel_program(base);
  rig.bridge().release_pixel_program(variant);
  EXPECT_EQ(rig.sent_of<ir::ReleaseResource>().size(), 2u) << "the last holder releases each";
  shader_api_destroy(api);
}

TEST_F(ShaderApiTest, DestroyReleasesEveryProgram) {
  const uint32_t vs = create_vs();
  const uint32_t ps = create_ps(two_stage_ps(1));
  ASSERT_EQ(shader_api_set_pixel_shader(api, ps, nullptr), D3D_OK);
  // Stage 0 is sampled, so this creates a separate program that the destruction has to release as
  // well.
  ASSERT_NE(pixel_projection_variant(api, 0x01), nullptr);
  // Leaves the releases sent by the destruction as the ones counted.
  rig.sent.forget();
  shader_api_destroy(api);
  // The vertex program and its input layout, the pixel program and its variant.
  EXPECT_EQ(rig.sent_of<ir::ReleaseResource>().size(), 4u);
  EXPECT_TRUE(api.vertex_shaders.empty());
  EXPECT_TRUE(api.pixel_shaders.empty());
  char line[96];
  std::snprintf(line, sizeof line, "Vulkan API vertex shader destroy: handle=0x%lx reason=device",
                static_cast<unsigned long>(vs));
  EXPECT_TRUE(logged(line));
  std::snprintf(line, sizeof line, "Vulkan API pixel shader destroy: handle=0x%lx reason=device",
                static_cast<unsigned long>(ps));
  EXPECT_TRUE(logged(line));
}

}  // namespace
}  // namespace vorla::vk
