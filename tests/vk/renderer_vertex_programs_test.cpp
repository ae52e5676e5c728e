// Vertex shader 1.1 programs and programmable draws on the machine's Vulkan
// driver: programs imported from tokens as the game hands them, the direct
// input decision, every refusal of the draw checks, and drawn pixels.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/shader/pixel/semantic_fragment.h"
#include "runtime/shader/vertex_input.h"
#include "runtime/vk/program_records.h"
#include "tests/shader/pixel/pixel_test_shaders.h"
#include "tests/shader/vertex/vertex_test_shaders.h"
#include "tests/vk/renderer_draw_fixture.h"

namespace vorla::vk {
namespace {

namespace st = vorla::shader::testing;
using Program = std::shared_ptr<PrimitiveRenderer::VertexProgram>;

// vs.1.1: mov oPos, v0; mov oD0, v1; mov oT0, v2
st::ShaderTokens pass_through_vs() {
  // The program reads v0, v1 and v2 in full and writes whole registers, which is where the input
  // mask 0x7 and the output masks 0xF expected by the tests below come from.
  st::ShaderTokens tokens(st::kVs11);
  tokens.ins(st::op::kMov, {st::oPos(), st::src(st::kInput, 0)})
      .ins(st::op::kMov, {st::dst(st::kColorOut, 0), st::src(st::kInput, 1)})
      .ins(st::op::kMov, {st::dst(st::kTexcoordOut, 0), st::src(st::kInput, 2)})
      .end();
  return tokens;
}

// Register 0 takes the position and register 1 the colour, matching v0 and v1 of pass_through_vs.
// With w at 1 the clip coordinates equal the coordinates after the divide, and z at 0.5 lies
// between the depth limits 0 and 1. The other registers keep what value initialisation gives them.
ProgramVertex program_vertex(float x, float y, const float (&colour)[4]) {
  ProgramVertex v{};
  v.registers[0][0] = x;
  v.registers[0][1] = y;
  v.registers[0][2] = 0.5f;
  v.registers[0][3] = 1.0f;
  for (int c = 0; c < 4; ++c) v.registers[1][c] = colour[c];
  return v;
}

// Two triangles over the whole target in clip coordinates.
std::vector<ProgramVertex> full_quad(const float (&colour)[4]) {
  std::vector<ProgramVertex> vertices;
  // Only the first pair names its type; the element type of the list is deduced from it and the
  // braced pairs after it convert. Both triangles run in the same direction and share the edge
  // from (1, -1) to (-1, 1), so culling would treat them alike.
  for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}})
    vertices.push_back(program_vertex(x, y, colour));
  return vertices;
}

// Fixture that turns shader tokens into programs on the renderer of the base fixture. Its helpers
// report failures with EXPECT and still return, so a test has to check the program it gets before
// it dereferences it.
class VertexPrograms : public testing::RendererDrawFixture {
 protected:
  // Two steps: the tokens are imported into a module, then the renderer builds its program from
  // that module. Calling it twice with the same tokens gives two programs with their own
  // identifiers and their own vertex input, which the tests on direct input depend on.
  Program vertex_program(const st::ShaderTokens& tokens = pass_through_vs(),
                         shader::VertexNormalSemantic normal = {}) {
    const vorla::shader::VertexImportResult imported = st::import_vs(tokens);
    EXPECT_TRUE(imported.status.ok) << imported.status.reason;
    return renderer_->create_vertex_program(imported.module, 0xFFFF, normal, 0);
  }

  // ps.1.1: mov r0, v0
  std::optional<PrimitiveRenderer::PixelStage> diffuse_pixel_stage() {
    // Copies the interpolated diffuse colour to r0, the output of a ps.1.1 shader, so that the
    // drawn pixel shows what the vertex program wrote to oD0. Tests that pass std::nullopt instead
    // leave the pixel side to the fixed stages.
    st::ShaderTokens tokens(st::ps1(1));
    tokens.ins(st::op::kMov, {st::r(0), st::vs_(0)}).end();
    const vorla::shader::PixelSealResult sealed = st::seal_ps(tokens);
    EXPECT_TRUE(sealed.status.ok) << sealed.status.reason;
    vorla::shader::PixelGlslOptions options;
    options.constant_abi = vorla::shader::kConstantAbiPixel24;
    PrimitiveRenderer::PixelStage stage;
    stage.program = renderer_->create_pixel_program(sealed.module, {}, options, 0);
    // A failed creation is only recorded here; the optional returned still holds a stage, with a
    // null program.
    EXPECT_NE(stage.program, nullptr) << log();
    return stage;
  }

  // Shared starting point for the draws. Tests that need another value change a copy, so that a
  // refusal can be traced to the one field that differs.
  shader::VertexGlslUniforms uniforms_;
  Constants constants_ = transformed();
};

TEST_F(VertexPrograms, ProgramRecordsTheEmitterInterfaceAndIdentifiers) {
  const Program program = vertex_program();
  ASSERT_NE(program, nullptr) << log();
  EXPECT_NE(program->module, VK_NULL_HANDLE);
  // One bit per input register read: v0, v1 and v2 give 1 + 2 + 4 = 7. The masks after it have one
  // bit per component, so a write of all four gives 0xF.
  EXPECT_EQ(program->input_mask, 0x7);
  EXPECT_EQ(program->diffuse_mask, 0xF);
  EXPECT_EQ(program->texcoord_masks[0], 0xF);
  EXPECT_FALSE(program->normal_semantic);
  EXPECT_FALSE(program->direct);
  // The pixel program made next takes the following identifier.
  const auto fixed = renderer_->create_fixed_pixel_program(0x01, 0, 0);
  ASSERT_NE(fixed, nullptr);
  // Vertex and pixel programs draw their identifiers from one sequence. Creating anything between
  // the two calls would break this expectation.
  EXPECT_EQ(fixed->id, program->id + 1);
  const uint64_t id = program->id;
  // The two calls differ only in the second number of the pair, 93 here and 94 below, and only 93
  // sets the flag.
  const Program normal = vertex_program(pass_through_vs(), {2, 93});
  ASSERT_NE(normal, nullptr);
  EXPECT_TRUE(normal->normal_semantic);
  EXPECT_FALSE(vertex_program(pass_through_vs(), {2, 94})->normal_semantic);
  // The text after the number matters: without " words=" an identifier of 1 would also match the
  // lines of 10 or 12.
  EXPECT_EQ(testing::count_lines(log(), "vertex program create: id=" + std::to_string(id) + " words="), 1u);
  EXPECT_EQ(renderer_->create_vertex_program(nullptr, 0xFFFF, {}, 0), nullptr);
}

TEST_F(VertexPrograms, DirectInputOnlyForOneStreamTheDeviceReads) {
  using vorla::shader::DecodedDeclaration;
  // Builds a declaration from elements given as stream, register, type and offset. The input mask
  // is derived from the registers, so elements for registers 0, 1 and 9 give 0x203. A failed
  // conversion is reported, and the layout is returned all the same.
  const auto layout_of = [](std::vector<vorla::shader::DeclarationElement> elements, uint16_t streams,
                            std::array<uint32_t, 16> extents) {
    DecodedDeclaration declaration;
    declaration.elements = std::move(elements);
    declaration.stream_mask = streams;
    declaration.stream_extents = extents;
    for (const auto& e : declaration.elements) declaration.input_mask |= uint16_t(1u << e.input_register);
    const vorla::shader::VertexInputLayout layout = vorla::shader::convert_vertex_declaration(declaration, false);
    EXPECT_TRUE(layout.ok()) << layout.status.error;
    return layout;
  };
  const Program two_streams = vertex_program();
  // Position comes from stream 0 and colour from stream 1, so the stream mask is 3 and the
  // vertices still have to be converted on the CPU.
  renderer_->prepare_vertex_input(two_streams, layout_of({{0, 0, 2, 0}, {1, 1, 4, 0}}, 3, {12, 4}));
  EXPECT_FALSE(two_streams->direct);
  EXPECT_EQ(testing::count_lines(log(), "Vulkan vertex input conversion retained: program=" +
                                            std::to_string(two_streams->id) + " streams=0x3"),
            1u);
  // FLOAT3 position, D3DCOLOR and an unread register: two attributes.
  const Program one_stream = vertex_program();
  // The offsets add up to the extent: 12 bytes of position, 4 of colour and 4 for register 9 make
  // 20. Register 9 is outside the program's mask 0x7 and gets no attribute, yet its bytes still
  // count in the stride. The program also reads v2, which this declaration lacks, and that does
  // not prevent direct input.
  renderer_->prepare_vertex_input(one_stream, layout_of({{0, 0, 2, 0}, {0, 1, 4, 12}, {0, 9, 0, 16}}, 1, {20}));
  ASSERT_TRUE(one_stream->direct);
  EXPECT_EQ(one_stream->attribute_count, 2u);
  EXPECT_EQ(one_stream->attributes[1].location, 1u);
  // A D3DCOLOR lies in memory as blue, green, red, alpha. This format lets the device put red into
  // x, so the shader needs no swizzle.
  EXPECT_EQ(one_stream->attributes[1].format, uint32_t(VK_FORMAT_B8G8R8A8_UNORM));
  EXPECT_EQ(one_stream->attributes[1].offset, 12u);
  EXPECT_EQ(one_stream->stride, 20u);
}

TEST_F(VertexPrograms, VertexAndPixelShaderFromTokensDrawTheirColour) {
  const Program program = vertex_program();
  ASSERT_NE(program, nullptr) << log();
  const auto pixel = diffuse_pixel_stage();
  ASSERT_TRUE(bind_stage0(nullptr));
  // Three different channel values, so swapped channels show up: 0.25 * 255 = 63.75 reads back as
  // 64, 0.5 as about 128 and 0.75 * 255 = 191.25 as 191.
  const float colour[4] = {0.25f, 0.5f, 0.75f, 1.0f};
  ASSERT_TRUE(renderer_->draw_programmable(full_quad(colour), program, uniforms_, constants_, DrawStateA{}, pixel, {}))
      << log();
  const std::vector<testing::Bgra> pixels = read_back();
  ASSERT_EQ(pixels.size(), size_t{kSize} * kSize);
  // The first pixel, the last one and one from the middle of the target, so a quad that covers
  // only part of it is noticed.
  for (const testing::Bgra& p : {pixels[0], pixels[kSize * kSize / 2 + 3], pixels.back()}) {
    EXPECT_TRUE(testing::close_to(p.r, 64) && testing::close_to(p.g, 128) && testing::close_to(p.b, 191))
        << int(p.r) << " " << int(p.g) << " " << int(p.b);
  }
}

TEST_F(VertexPrograms, IndexedDrawAndThePageLine) {
  const Program program = vertex_program();
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(bind_stage0(nullptr));
  const float colour[4] = {1, 0, 0, 1};
  std::vector<ProgramVertex> corners = full_quad(colour);
  // The first four vertices of the quad are kept and the fourth, a repeat of (1, -1), is
  // overwritten with (1, 1). The indices 0, 1, 2 and 1, 3, 2 then name the same two triangles that
  // full_quad spells out with six vertices.
  corners.resize(4);
  corners[3] = program_vertex(1, 1, colour);
  const std::vector<uint32_t> indices = {0, 1, 2, 1, 3, 2};
  ASSERT_TRUE(renderer_->draw_programmable(corners, program, uniforms_, constants_, DrawStateA{}, std::nullopt,
                                           indices))
      << log();
  // The same draw again: its data must go behind that of the first in the open page, which the
  // count of page lines below confirms.
  ASSERT_TRUE(renderer_->draw_programmable(corners, program, uniforms_, constants_, DrawStateA{}, std::nullopt,
                                           indices));
  // One page serves both draws.
  EXPECT_EQ(testing::count_lines(log(), "Vulkan programmable upload page: session="), 1u);
  EXPECT_EQ(testing::count_lines(log(), " page=1 capacity=4194304"), 1u);
  const std::vector<testing::Bgra> pixels = read_back();
  EXPECT_TRUE(testing::close_to(pixels[9].r, 255) && testing::close_to(pixels[9].g, 0));
}

TEST_F(VertexPrograms, FullPageStartsANewOne) {
  const Program program = vertex_program();
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(bind_stage0(nullptr));
  const float colour[4] = {0, 1, 0, 1};
  // 16383 vertices and no indices: 4 MiB less 256 bytes, then 3 more.
  std::vector<ProgramVertex> many(16383, program_vertex(0, 0, colour));
  // A ProgramVertex takes 256 bytes, so 16383 of them use 4194048 of the 4194304 bytes in a page.
  // The count is also a multiple of three, as a draw without indices needs. All vertices share one
  // point, so the triangles have no area.
  ASSERT_TRUE(renderer_->draw_programmable(many, program, uniforms_, constants_, DrawStateA{}, std::nullopt, {}))
      << log();
  // Six vertices need 1536 bytes and only 256 are left, so this draw has to open page 2.
  std::vector<ProgramVertex> six = full_quad(colour);
  ASSERT_TRUE(renderer_->draw_programmable(six, program, uniforms_, constants_, DrawStateA{}, std::nullopt, {}));
  EXPECT_EQ(testing::count_lines(log(), " page=2 capacity=4194304"), 1u);
}

TEST_F(VertexPrograms, DrawRefusals) {
  const Program program = vertex_program();
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(bind_stage0(nullptr));
  const float colour[4] = {1, 1, 1, 1};
  const ProgramVertex v = program_vertex(0, 0, colour);
  // Repeats one vertex as often as asked and leaves only the counts, indices, constants and
  // uniforms to vary, so a refusal can come only from these.
  const auto draw = [&](size_t vertices, std::vector<uint32_t> indices, const Constants& constants,
                        const shader::VertexGlslUniforms& uniforms) {
    const std::vector<ProgramVertex> span(vertices, v);
    return renderer_->draw_programmable(span, program, uniforms, constants, DrawStateA{}, std::nullopt, indices);
  };
  // Carries the program's identifier and ends right before the reason, so each count below matches
  // one reason of this program alone.
  const std::string prefix = "Vulkan programmable vertex draw rejected: program=" + std::to_string(program->id) + " reason=";
  struct Case {
    const char* name;
    size_t vertices;
    std::vector<uint32_t> indices;
    const char* reason;
  };
  // The limits follow from the 4 MiB page and 256 bytes a vertex. Without indices, 16384 is not a
  // multiple of three, 16386 is one but lies above 16383, and 5 is again no multiple. With
  // indices, 16384 vertices fill the page to the last byte and leave no room for three indices.
  // Three vertices allow indices 0 to 2, so 3 is the first one refused.
  const Case cases[] = {
      {"16384 without indices", 16384, {}, "triangle-list vertex count"},
      {"16386", 16386, {}, "triangle-list vertex count"},
      {"5", 5, {}, "triangle-list vertex count"},
      {"16384 with 3 indices", 16384, {0, 1, 2}, "indexed upload byte budget"},
      {"index equal to the count", 3, {0, 1, 3}, "index outside converted vertex range"},
  };
  for (const Case& c : cases) EXPECT_FALSE(draw(c.vertices, c.indices, constants_, uniforms_)) << c.name;
  // Each reason is thinned on its own: the third refusal of a reason is not
  // written.
  EXPECT_EQ(testing::count_lines(log(), prefix + "triangle-list vertex count"), 2u);
  for (const char* reason : {"indexed upload byte budget", "index outside converted vertex range"})
    EXPECT_EQ(testing::count_lines(log(), prefix + reason), 1u) << reason;
  // One vertex fewer than the refused case: 4194048 bytes plus 12 for three 32-bit indices is
  // 4194060, which fits in a page.
  EXPECT_TRUE(draw(16383, {0, 1, 2}, constants_, uniforms_)) << log();

  shader::VertexGlslUniforms nan = uniforms_;
  // A single NaN among the clip values is enough to refuse the draw, whatever the vertices hold.
  nan.clip_scale_bias[2] = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(draw(3, {}, constants_, nan));
  Constants pre = constants_;
  // A vertex program writes clip coordinates, so constants that declare the positions already
  // transformed contradict it.
  pre.state.flags[0] |= kDrawPreTransformed;
  EXPECT_FALSE(draw(3, {}, pre, uniforms_));
  Constants selector = constants_;
  // Selector 8 on stage 3 alone refuses the draw, with the other stages left as they were.
  selector.fixed.stages[3].parameters[0] = 8;
  EXPECT_FALSE(draw(3, {}, selector, uniforms_));
  // Fog and the secondary colour the program does not write read as zero.
  Constants fog = constants_;
  fog.fixed.fog[0] = 1;
  EXPECT_TRUE(draw(3, {}, fog, uniforms_)) << log();
  Constants specular = constants_;
  specular.state.flags[0] |= kDrawAddSpecular;
  EXPECT_TRUE(draw(3, {}, specular, uniforms_)) << log();
  // Taken after all the draws. Each of the three reasons has occurred once by now, so the thinning
  // has not held back any of their lines.
  const std::string text = log();
  for (const char* reason : {"nonfinite clip boundary", "programmable vertices use clip-space output",
                             "texture coordinate selector"})
    EXPECT_EQ(testing::count_lines(text, prefix + reason), 1u) << reason;
}

TEST_F(VertexPrograms, UnwrittenOutputsThePixelSideReadsAreDrawn) {
  // vs.1.1 writing only xy of oT0 while stage 0 projects its coordinates.
  st::ShaderTokens tokens(st::kVs11);
  tokens.ins(st::op::kMov, {st::oPos(), st::src(st::kInput, 0)})
      .ins(st::op::kMov, {st::dst(st::kColorOut, 0), st::src(st::kInput, 1)})
      .ins(st::op::kMov, {st::dst(st::kTexcoordOut, 0, st::kXy), st::src(st::kInput, 2)})
      .end();
  const Program program = vertex_program(tokens);
  ASSERT_NE(program, nullptr);
  const auto image = texture(21, 1, 1, 4, {255, 255, 255, 255});
  ASSERT_NE(image, nullptr);
  Constants constants = constants_;
  // Multiplies the texture by the diffuse colour, so the pixel side reads both oT0 and oD0, while
  // the program leaves z and w of oT0 unwritten.
  set_stage(constants, 0, testing::kOpModulate, testing::kArgTexture, testing::kArgDiffuse, testing::kOpSelectArg1,
            testing::kArgDiffuse, testing::kArgDiffuse);
  ASSERT_TRUE(bind_stage0(image, &constants));
  const float colour[4] = {1, 1, 1, 1};
  EXPECT_TRUE(renderer_->draw_programmable(full_quad(colour), program, uniforms_, constants, DrawStateA{},
                                           std::nullopt, {}))
      << log();
  // The second draw adds the projection, which needs a coordinate beyond the xy the program
  // writes. Both draws have to be accepted; the test does not look at the pixels.
  constants.fixed.stages[0].parameters[3] = 0x100;
  EXPECT_TRUE(renderer_->draw_programmable(full_quad(colour), program, uniforms_, constants, DrawStateA{},
                                           std::nullopt, {}))
      << log();
}

TEST_F(VertexPrograms, ResidentBufferDraws) {
  const Program program = vertex_program();
  ASSERT_NE(program, nullptr);
  ASSERT_TRUE(bind_stage0(nullptr));
  // Stream 0: FLOAT4 position, D3DCOLOR.
  vorla::shader::DecodedDeclaration declaration;
  // Four floats fill bytes 0 to 15 and the colour follows at 16, so the extent is 20. The mask 0x3
  // is set by hand for registers 0 and 1.
  declaration.elements = {{0, 0, 3, 0}, {0, 1, 4, 16}};
  declaration.stream_mask = 1;
  declaration.stream_extents[0] = 20;
  declaration.input_mask = 0x3;
  // Has to come before the buffer draws: they read the vertices straight from the buffer, and the
  // attributes and stride for that are set on the program here.
  renderer_->prepare_vertex_input(program, vorla::shader::convert_vertex_declaration(declaration, false));
  ASSERT_TRUE(program->direct) << log();
  // Must match the declaration byte for byte: 16 bytes of position and 4 of colour, with no
  // padding, give the stride of 20 passed to the draws.
  struct Stream {
    float position[4];
    uint32_t colour;
  };
  std::vector<Stream> stream;
  for (auto [x, y] : {std::pair{-1.0f, -1.0f}, {1.0f, -1.0f}, {-1.0f, 1.0f}, {1.0f, -1.0f}, {1.0f, 1.0f}, {-1.0f, 1.0f}})
    stream.push_back({{x, y, 0.5f, 1.0f}, 0xFF0000FFu});  // blue
  std::shared_ptr<PrimitiveRenderer::Buffer> buffer =
      renderer_->create_resident_buffer(static_cast<uint32_t>(stream.size() * sizeof(Stream)), 1u << 20);
  ASSERT_NE(buffer, nullptr);
  std::memcpy(buffer->mapped, stream.data(), stream.size() * sizeof(Stream));
  // Keeps the vertex count at 6 and varies only what the refusals need. A null index buffer makes
  // the draw run without indices.
  const auto draw = [&](uint32_t stride, uint32_t topology, const std::shared_ptr<PrimitiveRenderer::Buffer>& indices,
                        uint32_t base) {
    return renderer_->draw_program_buffer(buffer, stride, topology, 6, 0, indices, 102, base, program, uniforms_,
                                          constants_, DrawStateA{}, std::nullopt);
  };
  EXPECT_FALSE(draw(20, 1, nullptr, 0)) << "point list";
  EXPECT_FALSE(draw(0, 4, nullptr, 0)) << "stride 0";
  // The vertex buffer stands in as index buffer only to make the draw indexed. The base 0x80000000
  // is one more than a signed 32-bit vertex offset, as vkCmdDrawIndexed takes it, can hold.
  EXPECT_FALSE(draw(20, 4, buffer, 0x80000000u)) << "base vertex";
  // Topology 4 is the Direct3D triangle list. This is the same draw as the refused ones with valid
  // arguments, so it also shows that they left the program and the buffer usable.
  ASSERT_TRUE(draw(20, 4, nullptr, 0)) << log();
  const std::vector<testing::Bgra> pixels = read_back();
  EXPECT_TRUE(testing::close_to(pixels[20].b, 255) && testing::close_to(pixels[20].r, 0));
}

// The vertex helper maths run on the device: each tiny program computes r0,
// biases it into 0..1 with mad r0, r0, c1, c2 where that shows more, and
// writes it to oD0, which the fixed stages pass to the target.
struct MathsCase {
  const char* name;
  std::function<void(st::ShaderTokens&)> body;  // leaves its result in r0
  // Operand of the instruction under test; the scalar cases use only its first component.
  float c0[4];
  float scale[4];  // c1
  float bias[4];   // c2
  int expected[4];  // B8G8R8A8 channels as r, g, b, a
  // Goes into numeric_policy[4] at import and picks the form of lit. Rows that leave it out get 1;
  // only "lit, other form" sets 0 and must give the same colour.
  uint8_t lit_variant = 1;
};

TEST_F(VertexPrograms, HelperMathsRunOnTheDevice) {
  using namespace vorla::shader::testing;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // Copies c0.x to all four components of the operand, as the scalar instructions read a single
  // value.
  const auto unary = [](uint16_t opcode) {
    return [opcode](ShaderTokens& vs) { vs.ins(opcode, {dst(kTemp, 0), replicate(src(kConst, 0), 0)}); };
  };
  // The rows put the diffuse term in x, the specular term in y and the power in w. For 0.5, 0.25
  // and power 0.5 the result is (1, 0.5, 0.25^0.5 = 0.5, 1), read back as 255, 128, 128, 255. A
  // negative x clears both y and z.
  const auto lit = [](ShaderTokens& vs) { vs.ins(kOpLit, {dst(kTemp, 0), src(kConst, 0)}); };
  // a0.x from c0.x; r0 = c[a0.x + 3], where c3 is white and beyond is zero.
  const auto addressed = [](ShaderTokens& vs) {
    // Offset 0 reads the white c3, while NaN and both infinities must read zero. Their rows add
    // 0.5 to alpha, so a zero read gives 0, 0, 0, 128 where white would give 255 throughout.
    vs.ins(op::kMov, {dst(kAddress, 0, kX), replicate(src(kConst, 0), 0)})
        .ins(op::kMov, {dst(kTemp, 0), src(kConst, 3).relative()});
  };
  // Passes c0 through unchanged to show the rounding of the target: 0.4 steps become 0 and 254.6
  // steps become 255.
  const auto copy = [](ShaderTokens& vs) { vs.ins(op::kMov, {dst(kTemp, 0), src(kConst, 0)}); };
  // The expected bytes are (r0 * scale + bias) * 255, clamped and rounded. For rsq of 4, 0.5 gives
  // 128 in the colour, and alpha is 0.5 * 0 + 1, so 255. For logp of 0.75, the exponent gives -1 /
  // 8 + 0.5 = 0.375, read as 96, and the mantissa 1.5 / 8 + 0.5 = 0.6875, read as 175.
  const MathsCase cases[] = {
      // rcp and rsq of 0 give the largest float, not infinity: times 0 is 0.
      {"rcp of 0", unary(op::kRcp), {0, 0, 0, 0}, {0, 0, 0, 0}, {0.5f, 0.5f, 0.5f, 1}, {128, 128, 128, 255}},
      {"rcp of 0 saturates", unary(op::kRcp), {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}},
      {"rsq of 0", unary(kOpRsq), {0, 0, 0, 0}, {0, 0, 0, 0}, {0.25f, 0.25f, 0.25f, 1}, {64, 64, 64, 255}},
      {"rsq of 4", unary(kOpRsq), {4, 0, 0, 0}, {1, 1, 1, 0}, {0, 0, 0, 1}, {128, 128, 128, 255}},
      // expp -1.5: (2^-2, fract 0.5, 2^-1.5, 1).
      {"expp", unary(kOpExpp), {-1.5f, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {64, 128, 90, 255}},
      // logp 0.75: (exponent -1, mantissa 1.5, log2 0.75, 1), scaled by 1/8 around 0.5.
      {"logp", unary(kOpLogp), {0.75f, 0, 0, 0}, {0.125f, 0.125f, 0.125f, 0}, {0.5f, 0.5f, 0.5f, 1},
       {96, 175, 114, 255}},
      // logp 0: the largest negative float in x and z.
      {"logp of 0", unary(kOpLogp), {0, 0, 0, 0}, {1, 0.5f, 1, 0}, {0, 0, 0, 1}, {0, 128, 0, 255}},
      {"lit", lit, {0.5f, 0.25f, 0, 0.5f}, {1, 1, 1, 1}, {0, 0, 0, 0}, {255, 128, 128, 255}},
      {"lit, other form", lit, {0.5f, 0.25f, 0, 0.5f}, {1, 1, 1, 1}, {0, 0, 0, 0}, {255, 128, 128, 255}, 0},
      {"lit facing away", lit, {-0.5f, 0.25f, 0, 0.5f}, {1, 1, 1, 1}, {0, 0, 0, 0}, {255, 0, 0, 255}},
      {"address 0", addressed, {0, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0}, {255, 255, 255, 255}},
      {"address NaN", addressed, {nan, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0.5f}, {0, 0, 0, 128}},
      {"address +infinity", addressed, {inf, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0.5f}, {0, 0, 0, 128}},
      {"address -infinity", addressed, {-inf, 0, 0, 0}, {1, 1, 1, 1}, {0, 0, 0, 0.5f}, {0, 0, 0, 128}},
      // Colour outputs are quantised to 8 bits: 1/255 stays one step.
      {"colour 1/255", copy, {1.0f / 255.0f, 0.4f / 255.0f, 254.6f / 255.0f, 1}, {1, 1, 1, 1}, {0, 0, 0, 0},
       {1, 0, 255, 255}},
  };
  for (const MathsCase& c : cases) {
    // Names the row in the failure messages. A wrong colour lets the following rows run, while a
    // failed import or draw ends the test.
    SCOPED_TRACE(c.name);
    ShaderTokens tokens(kVs11);
    tokens.ins(op::kMov, {oPos(), src(kInput, 0)});
    // The body only appends instructions; the position before it and the scaling, colour output
    // and end token after it are common to all rows.
    c.body(tokens);
    tokens.ins(op::kMad, {dst(kTemp, 0), src(kTemp, 0), src(kConst, 1), src(kConst, 2)})
        .ins(op::kMov, {dst(kColorOut, 0), src(kTemp, 0)})
        .end();
    // The import is done here and not through vertex_program, since that helper gives no access to
    // the options the lit form is chosen with.
    vorla::shader::VertexImportOptions options = vorla::shader::init_vertex_import_options(0xFFFF);
    options.numeric_policy[4] = c.lit_variant;
    const vorla::shader::VertexImportResult imported = vorla::shader::import_vertex_shader(decode_vs(tokens), options, false);
    ASSERT_TRUE(imported.status.ok) << imported.status.reason;
    const Program program = renderer_->create_vertex_program(imported.module, 0xFFFF, {}, 0);
    ASSERT_NE(program, nullptr) << log();
    shader::VertexGlslUniforms uniforms = uniforms_;
    for (int k = 0; k < 4; ++k) {
      uniforms.c[0][k] = c.c0[k];
      uniforms.c[1][k] = c.scale[k];
      uniforms.c[2][k] = c.bias[k];
      // White for the addressed reads. It is set for all rows, but only those going through a0.x
      // use it.
      uniforms.c[3][k] = 1.0f;
    }
    ASSERT_TRUE(bind_stage0(nullptr));
    const float unused[4] = {0, 0, 0, 0};
    ASSERT_TRUE(renderer_->draw_programmable(full_quad(unused), program, uniforms, constants_, DrawStateA{},
                                             std::nullopt, {}))
        << log();
    // The program computes its colour from constants alone, so all vertices agree and one pixel
    // away from the edge is enough.
    const testing::Bgra p = read_back()[kSize * 3 + 3];
    EXPECT_TRUE(testing::close_to(p.r, c.expected[0]) && testing::close_to(p.g, c.expected[1]) &&
                testing::close_to(p.b, c.expected[2]) && testing::close_to(p.a, c.expected[3]))
        << int(p.r) << " " << int(p.g) << " " << int(p.b) << " " << int(p.a);
  }
}

}  // namespace
}  // namespace vorla::vk
