// The bridge's draws and sampled textures, as the recording back end
// receives them after the session has validated them.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/d3d8vk/bridge/bridge_programs.h"
#include "runtime/ir/draw.h"
#include "runtime/vk/state_conversion.h"
#include "runtime/ir/stream/resource_lease.h"
#include "tests/d3d8vk/bridge_fixture.h"

namespace vorla::vk::irbridge {
namespace {

// Direct3D's own numbers for primitive types and the 16-bit index format. A draw carries the
// topology one lower, so 4 becomes 3 and 5 becomes 4, and names this index format 1.
constexpr uint32_t kTriangleList = 4;
constexpr uint32_t kTriangleStrip = 5;
constexpr uint32_t kIndex16 = 101;
constexpr uint32_t kFvfXyzDiffuse = 0x042;  // 16 bytes a vertex
// Four position floats and one coordinate set of two floats, 24 bytes a vertex.
constexpr uint32_t kFvfXyzRhwTex1 = 0x104;

// Version and generation count too, so a reference to an older version of the same image is not
// the same reference.
bool same_ref(const ir::ResourceRef& a, const ir::ResourceRef& b) {
  return a.session == b.session && a.identity == b.identity && a.generation == b.generation &&
         a.version == b.version && a.kind == b.kind;
}

// Every field of two typed raster states, floats by their bits, padding
// aside.
bool same_raster(const ir::RasterState& a, const ir::RasterState& b) {
  // Comparing bits keeps 0.0 and -0.0 apart, which == on floats would not. The list is kept by
  // hand: a field added to RasterState has to be added here as well, or a difference in it goes
  // unnoticed.
  const auto fields = [](const ir::RasterState& r) {
    return std::tuple(r.blend_enable, r.separate_alpha_blend, r.blend_flag, r.cull_mode, r.color_write_mask,
                      r.src_blend, r.dest_blend, r.blend_op, r.src_blend_alpha, r.dest_blend_alpha, r.blend_op_alpha,
                      r.blend_factor, r.depth_mode, r.depth_write, r.depth_func, r.stencil_enable,
                      r.two_sided_stencil, r.stencil_fail, r.stencil_depth_fail, r.stencil_pass, r.stencil_func,
                      r.back_stencil_fail, r.back_stencil_depth_fail, r.back_stencil_pass, r.back_stencil_func,
                      r.scissor_enable, std::bit_cast<uint32_t>(r.viewport_min_depth),
                      std::bit_cast<uint32_t>(r.viewport_max_depth), r.alpha_func, r.fog_active, r.fog_mode,
                      std::bit_cast<uint32_t>(r.fog_start), std::bit_cast<uint32_t>(r.fog_end),
                      std::bit_cast<uint32_t>(r.fog_density), r.stencil_reference, r.stencil_read_mask,
                      r.stencil_write_mask, r.alpha_reference, r.alpha_test_enable, r.texture_factor, r.fog_color);
  };
  // The arrays are compared element by element outside the tuple, where they would decay to
  // pointers and compare by address.
  return fields(a) == fields(b) && std::equal(std::begin(a.scissor), std::end(a.scissor), std::begin(b.scissor)) &&
         std::equal(std::begin(a.device_words), std::end(a.device_words), std::begin(b.device_words));
}

class BridgeDrawTest : public BridgeFixture {
 protected:
  void SetUp() override {
    initialize_with_targets();
    constants_.state.viewport[2] = 16.0f;
    constants_.state.viewport[3] = 16.0f;
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. When nothing was
  // sent it returns an empty draw, so the caller's own checks fail instead of reading past an
  // empty vector.
  ir::Draw only_draw() {
    const std::vector<ir::Draw> draws = sent<ir::Draw>();
    EXPECT_EQ(draws.size(), 1u);
    return draws.empty() ? ir::Draw{} : draws[0];
  }

  // A program handle as the shader API's import would hand it out; program
  // creation itself belongs to the import.
  std::shared_ptr<execution::Program> program(uint64_t identity) {
    auto handle = std::make_shared<execution::Program>();
    // Copies the reference of the colour target, which gives the handle the session and generation
    // of an image that exists. Identity and kind are then replaced, and that has to happen before
    // the lease is made from the reference.
    handle->resource = color_->resource;
    handle->resource.identity = identity;
    handle->resource.kind = ir::ResourceKind::Program;
    handle->lease = execution::make_resource_lease(handle->resource);
    handle->program_kind = 1;
    return handle;
  }

  // Claims that every component of diffuse and of the coordinate sets is written. Tests clear
  // masks from this starting point to see what a missing output does. Identity 900 is the value
  // looked for in the draws.
  Bridge::VertexProgram vertex_program() {
    Bridge::VertexProgram p;
    p.program = program(900);
    p.interface_description.diffuse_mask = 0xF;
    p.interface_description.texcoord_masks.fill(0xF);
    return p;
  }

  // A pixel program over an execution program of `identity` (none for 0)
  // that reads what `usage` says.
  PixelBinding pixel_binding(uint64_t identity, const StageUsage& usage = {}) {
    PixelBinding binding;
    binding.program = std::make_shared<Bridge::PixelProgram>();
    if (identity != 0) {
      binding.program->program = program(identity);
      // program() marks its handles as vertex programs, kind 1, so the kind is changed to 2 for a
      // pixel program.
      binding.program->program->program_kind = 2;
    }
    binding.program->stage_usage = usage;
    return binding;
  }

  Constants constants_;
  DrawStateA state_record_;
};

// Runs every test of the fixture once with a worker and once inline, so no expectation may depend
// on the thread that executes the operations.
INSTANTIATE_TEST_SUITE_P(Modes, BridgeDrawTest,
                         ::testing::Values(ir::ExecutionMode::Worker, ir::ExecutionMode::Inline),
                         execution_mode_name);

TEST_P(BridgeDrawTest, UserPointerFixedDrawIsFamilyZeroWithTheCanonicalLayoutAndConstants) {
  std::vector<Vertex> vertices(6);
  // Marks the last vertex, whose copy starts at byte 5 * 164 = 820. Finding the value there shows
  // that the stride is right and that the copy reaches the last vertex.
  vertices[5].position[0] = 7.0f;
  constants_.state.flags[2] = 0x11223344u;
  ASSERT_TRUE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, nullptr));
  const ir::Draw draw = only_draw();

  // The geometry kind tells the four draw paths apart: 0 for fixed-function vertices passed by
  // pointer, 1 for fixed-function vertices in a buffer, 2 for program vertices passed by pointer
  // and 3 for program vertices read directly from a buffer.
  EXPECT_EQ(draw.geometry.geometry_kind, 0);
  EXPECT_EQ(draw.geometry.topology, 3);
  EXPECT_EQ(draw.geometry.element_count, 6u);
  EXPECT_EQ(draw.geometry.stream_mask, 1);
  EXPECT_EQ(draw.geometry.index_format, 0);
  const ir::FixedVertexLayout& layout = draw.geometry.fixed_layout;
  EXPECT_EQ(layout.position_kind, 1);
  EXPECT_EQ(layout.has_diffuse, 1);
  EXPECT_EQ(layout.has_specular, 1);
  EXPECT_EQ(layout.has_normal, 0);
  EXPECT_EQ(layout.texcoord_count, 8);
  for (uint8_t dimension : layout.texcoord_dimensions) EXPECT_EQ(dimension, 4);
  const ir::VertexStream& stream = draw.geometry.streams[0];
  EXPECT_EQ(stream.stride, 164u);
  EXPECT_EQ(stream.attribute_extent, 164u);
  EXPECT_EQ(stream.captured_bytes, 6u * 164u);
  EXPECT_EQ(stream.base_offset, 0u);
  float copied_x = 0.0f;
  // Copied out with memcpy because the captured data is plain bytes, which need not be aligned for
  // a float.
  std::memcpy(&copied_x, stream.captured_data + 5 * 164, sizeof(float));
  EXPECT_EQ(copied_x, 7.0f);

  const ir::ParameterBlock& block = draw.parameters[0];
  EXPECT_EQ(block.schema, 1);
  EXPECT_EQ(block.schema_version, 1u);
  EXPECT_EQ(block.payload_bytes, 2608u);
  Constants carried;
  std::memcpy(&carried, block.payload, sizeof(carried));
  EXPECT_EQ(carried.state.flags[2], 0x11223344u);
  // A fixed draw fills block 0 alone. Block 1 is for the vertex program's constants and block 2
  // for the pixel program's, and schema 0 marks a block as empty.
  for (uint32_t i = 1; i < ir::kParameterBlockCount; ++i) EXPECT_EQ(draw.parameters[i].schema, 0) << i;

  EXPECT_EQ(draw.viewport[2], 16.0f);
  EXPECT_EQ(draw.targets.color.identity, color_->resource.identity);
  EXPECT_EQ(draw.targets.depth_stencil.identity, depth_->resource.identity);
  EXPECT_EQ(draw.pixel_program.program_kind, 0);
  EXPECT_EQ(draw.sample_mask, 0u);
  EXPECT_EQ(bridge_.counters().draws_submitted, 1u);
}

TEST_P(BridgeDrawTest, RenderStateReachesTheRasterStateZeroBased) {
  state_record_.cull_mode = 3;
  state_record_.depth_enable = 1;
  state_record_.depth_comparison = 2;
  state_record_.source_blend = 5;
  state_record_.pretransformed_depth_clamp = 1;
  // The word packs three values: bit 16 enables the test, the bits from 8 up hold the function and
  // the low byte the reference. Shifts bind tighter than |, so this is 0x10680, function 6 with
  // reference 0x80.
  state_record_.alpha_test = 0x10000u | 6u << 8 | 0x80u;
  state_record_.fog_enable = 1;
  state_record_.fog_mode = 3;
  state_record_.stencil_reference = 9;
  std::vector<Vertex> vertices(3);
  ASSERT_TRUE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, nullptr));
  const ir::RasterState raster = only_draw().raster;
  // Cull mode, comparison functions and blend factors count from 1 in the render state and from 0
  // in the raster state: 3 becomes 2, depth comparison 2 becomes 1, source blend 5 becomes 4 and
  // alpha function 6 becomes 5. Fog mode and the reference values pass through unchanged.
  EXPECT_EQ(raster.cull_mode, 2);
  EXPECT_EQ(raster.depth_mode, 1);
  EXPECT_EQ(raster.depth_func, 1);
  EXPECT_EQ(raster.src_blend, 4);
  EXPECT_EQ(raster.alpha_func, 5);
  EXPECT_EQ(raster.alpha_reference, 0x80u);
  EXPECT_EQ(raster.alpha_test_enable, 1u);
  EXPECT_EQ(raster.fog_active, 1);
  EXPECT_EQ(raster.fog_mode, 3);
  EXPECT_EQ(raster.stencil_reference, 9u);
  // Two fields carry something other than their names suggest: blend_flag holds the clamp for
  // pre-transformed depth, and blend_factor the multisample mask, which is all ones with the
  // default state.
  EXPECT_EQ(raster.blend_flag, 1) << "pre-transformed";
  EXPECT_EQ(raster.blend_factor, 0xFFFFFFFFu) << "multisample mask";
}

// A draw's raster state is the last draw's while its render state is the
// same: each change of a field, one back to what it was, the sign of a zero
// and a refused state must all reach the draw as a fresh conversion would.
TEST_P(BridgeDrawTest, RasterStateFollowsEachChangeOfTheRenderState) {
  // Builds the expected state with the same conversion functions but from nothing each time, so a
  // mismatch points at what the bridge kept from an earlier draw. The texture factor is added by
  // hand because it comes from the constants, not from the render state.
  const auto converted = [this](const DrawStateA& state) {
    ir::RasterState raster = raster_state_of(convert_native_render_state(state), convert_native_fixed_state(state));
    raster.texture_factor = constants_.state.flags[2];
    return raster;
  };
  const struct {
    const char* name;
    void (*change)(DrawStateA&);
  } cases[] = {
      {"cull mode", [](DrawStateA& s) { s.cull_mode = 2; }},
      {"blend", [](DrawStateA& s) { s.blend_enable = 1; s.destination_blend = 6; }},
      {"depth comparison", [](DrawStateA& s) { s.depth_comparison = 7; }},
      {"stencil", [](DrawStateA& s) { s.stencil_enable = 1; s.stencil_reference = 3; }},
      {"scissor", [](DrawStateA& s) { s.scissor_enable = 1; s.scissor_right = 8; }},
      {"depth range", [](DrawStateA& s) { s.max_depth = 0.5f; }},
      {"negative zero", [](DrawStateA& s) { s.min_depth = -0.0f; }},
      {"fog", [](DrawStateA& s) { s.fog_enable = 1; s.fog_end = 4.0f; }},
      {"alpha test", [](DrawStateA& s) { s.alpha_test = 0x10000u | 3u << 8 | 0x40u; }},
  };
  const std::vector<Vertex> vertices(3);
  const DrawStateA base = state_record_;
  std::vector<ir::RasterState> expected;
  for (const auto& c : cases) {
    DrawStateA changed = base;
    c.change(changed);
    // Each change, then the base again: a draw must not keep the one before.
    for (const DrawStateA& state : {changed, base}) {
      ASSERT_TRUE(bridge_.draw_canonical_fixed(vertices, constants_, state, nullptr)) << c.name;
      // Pushed in the order of the draws, two for each case, so draw i belongs to case i / 2.
      expected.push_back(converted(state));
    }
  }
  DrawStateA refused = base;
  refused.cull_mode = 9;
  // Tried twice, because a refused state that was remembered as the last one would look unchanged
  // the second time and get through.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(bridge_.draw_canonical_fixed(vertices, constants_, refused, nullptr), std::invalid_argument);
  }
  const std::vector<ir::Draw> draws = sent<ir::Draw>();
  // Nine cases with two draws each make 18. The two refused attempts must not have added any.
  ASSERT_EQ(draws.size(), expected.size());
  for (size_t i = 0; i < draws.size(); ++i) {
    SCOPED_TRACE(cases[i / 2].name);
    EXPECT_TRUE(same_raster(draws[i].raster, expected[i])) << "draw " << i;
  }
  // The negative zero is case 6, so its draws are 12 for the changed state and 13 for the base. A
  // comparison by value would find the two states equal and keep the old raster state. A case
  // inserted before it moves both numbers.
  EXPECT_TRUE(std::signbit(draws[12].raster.viewport_min_depth)) << "the sign of the zero is the draw's";
  EXPECT_FALSE(std::signbit(draws[13].raster.viewport_min_depth));
}

TEST_P(BridgeDrawTest, ResidentFixedDrawUsesTheFvfLayoutAndTheBuffers) {
  auto vertices = bridge_.create_buffer(16 * 64);
  auto indices = bridge_.create_buffer(2 * 12);
  ASSERT_NE(vertices, nullptr);
  ASSERT_NE(indices, nullptr);
  // Creating the buffers may have sent operations of its own; dropping them leaves the draw as the
  // one thing to look at.
  forget_sent();
  ResidentGeometry geometry;
  geometry.vertex_buffer = vertices.get();
  geometry.stride = 20;  // wider than the 16-byte FVF vertex
  geometry.primitive_type = kTriangleStrip;
  geometry.count = 6;
  geometry.first = 2;
  geometry.index_buffer = indices.get();
  geometry.index_format = kIndex16;
  // The base vertex is added to each index, so indices 10 to 20 read vertices 5 to 15. The last
  // one ends at 15 * 20 + 16 = 316, well within the 1024 bytes. Of the 12 indices in the buffer,
  // the draw uses 2 to 7.
  geometry.base_vertex = -5;
  geometry.lowest_index = 10;
  geometry.highest_index = 20;
  ASSERT_TRUE(bridge_.draw_resident_fixed(geometry, kFvfXyzDiffuse, constants_, state_record_, nullptr));
  const ir::Draw draw = only_draw();
  EXPECT_EQ(draw.geometry.geometry_kind, 1);
  EXPECT_EQ(draw.geometry.topology, 4);
  EXPECT_EQ(draw.geometry.fixed_layout.position_kind, 0);
  EXPECT_EQ(draw.geometry.fixed_layout.has_diffuse, 1);
  EXPECT_EQ(draw.geometry.fixed_layout.texcoord_count, 0);
  const ir::VertexStream& stream = draw.geometry.streams[0];
  EXPECT_EQ(stream.buffer.identity, vertices->resource.identity);
  EXPECT_EQ(stream.storage_bytes, 16u * 64u);
  EXPECT_EQ(stream.stride, 20u);
  // The extent is what the vertex format reads, 16 bytes, while the stride is the distance between
  // vertices, 20. The four bytes between them belong to no attribute.
  EXPECT_EQ(stream.attribute_extent, 16u);
  // The vertices stay in their buffer, so the draw names it and captures no bytes of its own.
  EXPECT_EQ(stream.captured_bytes, 0u);
  EXPECT_EQ(draw.geometry.index_buffer.identity, indices->resource.identity);
  EXPECT_EQ(draw.geometry.index_storage_bytes, 24u);
  EXPECT_EQ(draw.geometry.index_format, 1);
  EXPECT_EQ(draw.geometry.first_index, 2u);
  EXPECT_EQ(draw.geometry.element_count, 6u);
  EXPECT_EQ(draw.geometry.base_vertex, -5);
  EXPECT_EQ(draw.geometry.min_index, 10u);
  EXPECT_EQ(draw.geometry.max_index, 20u);
  EXPECT_EQ(draw.geometry.has_index_bounds, 1);
  EXPECT_EQ(draw.parameters[0].payload_bytes, 2608u);
}

// Resident draws that change the vertex format from one to the next each
// carry their own layout, and a format that does not decode is refused every
// time, also right after one that did.
TEST_P(BridgeDrawTest, EachResidentDrawCarriesTheLayoutOfItsOwnVertexFormat) {
  const auto vertices = bridge_.create_buffer(1024);
  ASSERT_NE(vertices, nullptr);
  ResidentGeometry geometry;
  geometry.vertex_buffer = vertices.get();
  // Wide enough for both formats used below, 16 and 24 bytes, so the geometry stays the same and
  // the format alone changes.
  geometry.stride = 32;
  geometry.primitive_type = kTriangleList;
  geometry.count = 3;
  forget_sent();
  struct Case {
    uint32_t fvf;
    uint8_t position_kind;
    uint8_t texcoord_count;
    uint32_t extent;
  };
  // The order matters: a change of format, then the same format again, then a return to the first.
  // A layout kept from the draw before has to be reused in the third draw and replaced in the
  // second and fourth.
  constexpr Case kCases[] = {{kFvfXyzDiffuse, 0, 0, 16},
                             {kFvfXyzRhwTex1, 1, 1, 24},
                             {kFvfXyzRhwTex1, 1, 1, 24},
                             {kFvfXyzDiffuse, 0, 0, 16}};
  for (const Case& c : kCases) {
    ASSERT_TRUE(bridge_.draw_resident_fixed(geometry, c.fvf, constants_, state_record_, nullptr));
  }
  // A format of 0 has no position to decode. The second attempt shows that the failed decode was
  // not kept as a layout for that format.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_THROW(bridge_.draw_resident_fixed(geometry, 0, constants_, state_record_, nullptr), std::invalid_argument)
        << "no position";
  }
  const auto draws = sent<ir::Draw>();
  ASSERT_EQ(draws.size(), std::size(kCases));
  for (size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(draws[i].geometry.fixed_layout.position_kind, kCases[i].position_kind);
    EXPECT_EQ(draws[i].geometry.fixed_layout.texcoord_count, kCases[i].texcoord_count);
    EXPECT_EQ(draws[i].geometry.streams[0].attribute_extent, kCases[i].extent);
  }
}

// The two refusals differ in kind: a missing vertex buffer makes the draw return false, while an
// index format that is neither of the known ones throws.
TEST_P(BridgeDrawTest, ResidentFixedDrawRefusesAMissingBufferAndAnUnknownIndexFormat) {
  ResidentGeometry geometry;
  geometry.stride = 16;
  geometry.primitive_type = kTriangleList;
  geometry.count = 3;
  EXPECT_FALSE(bridge_.draw_resident_fixed(geometry, kFvfXyzDiffuse, constants_, state_record_, nullptr));
  const auto vertices = bridge_.create_buffer(64);
  const auto indices = bridge_.create_buffer(64);
  geometry.vertex_buffer = vertices.get();
  geometry.index_buffer = indices.get();
  geometry.index_format = 80;  // D3DFMT_D16
  forget_sent();
  // Caught by hand instead of with EXPECT_THROW so that the message can be checked as well.
  try {
    bridge_.draw_resident_fixed(geometry, kFvfXyzDiffuse, constants_, state_record_, nullptr);
    ADD_FAILURE() << "a depth format is no index format";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unsupported D3D8 index format");
  }
  // The format is rejected before the draw is sent, so neither an operation nor the count of
  // submitted draws may show it.
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(bridge_.counters().draws_submitted, 0u);
}

TEST_P(BridgeDrawTest, PixelBindingAddsItsProgramAndConstantsOrRefusesWithoutProgram) {
  PixelBinding pixel;
  pixel.constants.c[3][1] = 0.5f;
  std::vector<Vertex> vertices(3);
  // Two stages of incompleteness are tried: first a binding without a pixel program, then a pixel
  // program whose execution program is missing. Both return false.
  EXPECT_FALSE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, &pixel));
  pixel.program = pixel_binding(0).program;
  EXPECT_FALSE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, &pixel))
      << "a pixel program without its execution program";
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(bridge_.counters().draws_refused, 0u) << "an empty program is refused before submission";

  // Replaces the program alone; the constants set at the top are still in the binding and have to
  // arrive with the draw.
  pixel.program = pixel_binding(700).program;
  ASSERT_TRUE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, &pixel));
  const ir::Draw draw = only_draw();
  EXPECT_EQ(draw.pixel_program.program_kind, 2);
  EXPECT_EQ(draw.pixel_program.program.identity, 700u);
  const ir::ParameterBlock& block = draw.parameters[2];
  EXPECT_EQ(block.schema, 3);
  // Asserted, not just expected, because the memcpy below reads a whole uniform structure from the
  // payload.
  ASSERT_EQ(block.payload_bytes, 752u);
  shader::PixelGlslUniforms carried;
  std::memcpy(&carried, block.payload, sizeof(carried));
  EXPECT_EQ(carried.c[3][1], 0.5f);
}

TEST_P(BridgeDrawTest, BoundTexturesReachLaterDrawsWithoutAnOperationWhenOcclusionIsOff) {
  // The last argument is the number of levels: 8, 4, 2 and 1 pixels wide make four, which is the
  // count found in state_word3 below.
  auto texture = image(8, 8, ir::ImageFormat::A8R8G8B8, 0x19, 1, 4);
  forget_sent();
  std::array<std::shared_ptr<execution::Image>, 8> textures{};
  textures[1] = texture;
  std::array<SamplerKey, 8> samplers{};
  samplers[1].address_u = 3;  // clamp
  samplers[1].min_filter = 2;
  samplers[1].mip_filter = 2;
  samplers[1].min_level = 1;  // the texture's LOD
  samplers[1].lod_bias = -0.5f;
  ASSERT_TRUE(bridge_.bind_sampled_textures(textures, samplers));
  // Without occlusion the binding is only held by the bridge, and the next draw carries it. The
  // counter still goes up.
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(bridge_.counters().sampled_bindings, 1u);

  std::vector<Vertex> vertices(3);
  ASSERT_TRUE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, nullptr));
  const ir::Draw draw = only_draw();
  // Bit 1 stands for stage 1, the one stage with a texture.
  EXPECT_EQ(draw.sample_mask, 0x2u);
  const ir::SampleBinding& slot = draw.samples[1];
  EXPECT_EQ(slot.image.identity, texture->resource.identity);
  // Addressing modes and the minification filter arrive one lower, 3 as 2 and 2 as 1, while the
  // mip filter keeps its value of 2. address_v was left at its default and arrives as 0.
  EXPECT_EQ(slot.address_u, 2);
  EXPECT_EQ(slot.address_v, 0);
  EXPECT_EQ(slot.min_filter, 1);
  EXPECT_EQ(slot.mip_filter, 2);
  EXPECT_EQ(slot.mip_lod_bias, -0.5f);
  EXPECT_EQ(slot.missing_image_fallback, 0);
  // Read back as the executor reads its sampler words.
  EXPECT_EQ(slot.state_word, 1u) << "texture LOD";
  EXPECT_EQ(slot.state_word3, 4u) << "level count of the image";
  EXPECT_EQ(slot.state_flags, 0) << "neither cube nor depth";
  // An empty stage names no image, identity 0, yet its level count word reads 1 and not 0.
  EXPECT_EQ(draw.samples[0].image.identity, 0u);
  EXPECT_EQ(draw.samples[0].state_word3, 1u);
}

TEST_P(BridgeDrawTest, SampledBindingMarksCubeAndDepthImagesAndIsSentWithOcclusion) {
  GtaoSettings gtao;
  gtao.enabled = 1;
  bridge_.set_ambient_occlusion_settings(gtao);
  ir::ImageDescription cube;
  cube.width = cube.height = 4;
  cube.image_type = ir::kImageTypeCube;
  cube.usage = 0x19;
  auto cube_image = bridge_.create_image(cube);
  auto depth_image = image(4, 4, ir::ImageFormat::D24S8, 0x1D);
  forget_sent();
  std::array<std::shared_ptr<execution::Image>, 8> textures{};
  textures[0] = cube_image;
  textures[2] = depth_image;
  // With occlusion enabled the binding becomes an operation of its own as well, where the test
  // before this one saw none.
  ASSERT_TRUE(bridge_.bind_sampled_textures(textures, {}));
  const std::vector<ir::BindSamples> bindings = sent<ir::BindSamples>();
  ASSERT_EQ(bindings.size(), 1u);
  // Stages 0 and 2 give bits 0 and 2, together 0x5. In the state flags the low bit marks a cube
  // and 0x0100 a depth image.
  EXPECT_EQ(bindings[0].slot_mask, 0x5u);
  EXPECT_EQ(bindings[0].samples[0].state_flags, 0x0001);
  EXPECT_EQ(bindings[0].samples[2].state_flags, 0x0100);
  EXPECT_EQ(bindings[0].samples[2].image.identity, depth_image->resource.identity);
}

// A binding of some stages leaves the others as the last binding gave them,
// whatever the arrays hold for them; the occlusion pass still gets every
// stage's current image version.
TEST_P(BridgeDrawTest, SampledBindingOfSomeStagesKeepsTheOthers) {
  GtaoSettings gtao;
  gtao.enabled = 1;
  bridge_.set_ambient_occlusion_settings(gtao);
  auto first = image(4, 4, ir::ImageFormat::A8R8G8B8, 0x19);
  auto second = image(4, 4, ir::ImageFormat::A8R8G8B8, 0x19);
  auto third = image(4, 4, ir::ImageFormat::A8R8G8B8, 0x19, 1, 3);
  std::array<std::shared_ptr<execution::Image>, 8> textures{};
  std::array<SamplerKey, 8> samplers{};
  textures[0] = first;
  textures[1] = second;
  samplers[0].address_u = 3;
  ASSERT_TRUE(bridge_.bind_sampled_textures(textures, samplers));
  // The first image gets a new version, as an upload gives it.
  TextureLevel level{4, 4, 16, std::vector<uint8_t>(64)};
  const LevelUpload upload{0, &level, 0};
  // The level holds 4 rows of 16 bytes, 64 in all. The upload comes after the first binding, so a
  // bridge that had copied the image's reference at that time would now name an older version.
  ASSERT_TRUE(bridge_.upload_image(first, &upload, 1));
  forget_sent();

  // Only stage 1 is bound again; what the arrays hold for stage 0 is not read.
  textures[0] = nullptr;
  samplers[0] = SamplerKey{};
  textures[1] = third;
  samplers[1].mip_filter = 2;
  // The mask 0x2 selects stage 1 alone. Stage 0 has a null texture and a default sampler in the
  // arrays, so if it were read, the image and the addressing mode checked below would be lost.
  ASSERT_TRUE(bridge_.bind_sampled_textures(textures, samplers, 0x2u));
  const std::vector<ir::BindSamples> bindings = sent<ir::BindSamples>();
  ASSERT_EQ(bindings.size(), 1u);
  // Both stages are sent although one was bound, because the operation lists all the textures now
  // in place and not just the change.
  EXPECT_EQ(bindings[0].slot_mask, 0x3u);
  EXPECT_TRUE(same_ref(bindings[0].samples[0].image, first->resource))
      << "the kept stage names its image's current version";
  EXPECT_EQ(bindings[0].samples[0].address_u, 2) << "the kept stage's sampler";
  EXPECT_EQ(bindings[0].samples[1].image.identity, third->resource.identity);
  EXPECT_EQ(bindings[0].samples[1].mip_filter, 2);
  EXPECT_EQ(bindings[0].samples[1].state_word3, 3u) << "level count of the new image";
  // Counts the calls to bind_sampled_textures, not the stages they name: one full binding and one
  // of a single stage.
  EXPECT_EQ(bridge_.counters().sampled_bindings, 2u);

  forget_sent();
  std::vector<Vertex> vertices(3);
  ASSERT_TRUE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, nullptr));
  const ir::Draw draw = only_draw();
  EXPECT_EQ(draw.sample_mask, 0x3u);
  EXPECT_TRUE(same_ref(draw.samples[0].image, first->resource));
  EXPECT_EQ(draw.samples[0].address_u, 2);
  EXPECT_EQ(draw.samples[1].image.identity, third->resource.identity);
  EXPECT_EQ(draw.samples[1].mip_filter, 2);
}

TEST_P(BridgeDrawTest, SampledBindingAndDrawsAreRefusedAfterClose) {
  ASSERT_TRUE(bridge_.close());
  std::vector<Vertex> vertices(3);
  EXPECT_FALSE(bridge_.bind_sampled_textures({}, {}));
  EXPECT_FALSE(bridge_.draw_canonical_fixed(vertices, constants_, state_record_, nullptr));
  // After a close the calls return false at once, and the draw is not counted as refused.
  EXPECT_EQ(bridge_.counters().draws_refused, 0u);
}

TEST_P(BridgeDrawTest, CanonicalLegacyDrawCarriesItsProgramVertexConstantsAndIndices) {
  const Bridge::VertexProgram program = vertex_program();
  std::vector<ProgramVertex> vertices(4);
  // Two triangles over four vertices. The indices are 32 bits wide, so the six take 24 bytes and
  // the draw reports format 2; the highest one, 3, becomes max_index without the caller stating
  // it.
  const std::vector<uint32_t> indices = {0, 1, 2, 2, 1, 3};
  shader::VertexGlslUniforms uniforms;
  // A value in a high register, so that a copy which stops early would lose it.
  uniforms.c[95][3] = 2.0f;
  ASSERT_TRUE(bridge_.draw_canonical_legacy(vertices, program, uniforms, constants_, state_record_, nullptr,
                                            indices));
  const ir::Draw draw = only_draw();
  EXPECT_EQ(draw.geometry.geometry_kind, 2);
  EXPECT_EQ(draw.geometry.streams[0].stride, 256u);
  EXPECT_EQ(draw.geometry.streams[0].captured_bytes, 4u * 256u);
  EXPECT_EQ(draw.geometry.index_format, 2);
  EXPECT_EQ(draw.geometry.captured_index_bytes, 24u);
  EXPECT_EQ(draw.geometry.element_count, 6u);
  EXPECT_EQ(draw.geometry.max_index, 3u);
  EXPECT_EQ(draw.vertex_program.program_kind, 1);
  EXPECT_EQ(draw.vertex_program.program.identity, 900u);
  const ir::ParameterBlock& block = draw.parameters[1];
  EXPECT_EQ(block.schema, 2);
  ASSERT_EQ(block.payload_bytes, 1584u);
  shader::VertexGlslUniforms carried;
  std::memcpy(&carried, block.payload, sizeof(carried));
  EXPECT_EQ(carried.c[95][3], 2.0f);
}

TEST_P(BridgeDrawTest, DirectLegacyDrawCarriesItsBaseVertexUnsignedAndItsInputLayout) {
  Bridge::VertexProgram program = vertex_program();
  program.direct_input = 1;
  // Equal to the stride of the geometry below. It comes back as the attribute extent of the
  // stream, as a direct program reads the buffer's own layout and not the canonical 256-byte
  // vertex.
  program.direct_input_stride = 12;
  const auto vertices = bridge_.create_buffer(12 * 16);
  const auto indices = bridge_.create_buffer(6);
  ResidentGeometry geometry;
  geometry.vertex_buffer = vertices.get();
  geometry.stride = 12;
  geometry.primitive_type = kTriangleList;
  geometry.count = 3;
  geometry.first = 0;
  geometry.index_buffer = indices.get();
  geometry.index_format = kIndex16;
  // Added to the indices, so 0 to 2 read vertices 4 to 6 of the 16 in the buffer. The index
  // buffer's 6 bytes hold exactly the three 16-bit indices.
  geometry.base_vertex = 4;
  geometry.lowest_index = 0;
  geometry.highest_index = 2;
  forget_sent();
  ASSERT_TRUE(bridge_.draw_direct_legacy(geometry, program, {}, constants_, state_record_, nullptr));
  const ir::Draw draw = only_draw();
  EXPECT_EQ(draw.geometry.geometry_kind, 3);
  EXPECT_EQ(draw.geometry.streams[0].attribute_extent, 12u);
  EXPECT_EQ(draw.geometry.base_vertex, 4);
  EXPECT_EQ(draw.vertex_program.program.identity, 900u);
  EXPECT_EQ(draw.parameters[1].payload_bytes, 1584u);
}

TEST_P(BridgeDrawTest, DirectStreamsNeedADirectProgramWithinTheStrideLimit) {
  Bridge::VertexProgram program = vertex_program();
  // A program not marked for direct input is refused at a small stride too, so it is the mark that
  // decides here. With the mark set, 256 is the last stride accepted.
  EXPECT_FALSE(bridge_.accepts_direct_streams(&program, 16));
  program.direct_input = 1;
  EXPECT_TRUE(bridge_.accepts_direct_streams(&program, 256));
  EXPECT_FALSE(bridge_.accepts_direct_streams(&program, 257));
  EXPECT_FALSE(bridge_.accepts_direct_streams(nullptr, 16));
}

// Stage 0 sampling its texture with coordinate set 0, MODULATE with diffuse.
Constants textured_stage_constants(uint32_t transform_flags) {
  Constants c;
  TextureStageWords& stage = c.fixed.stages[0];
  // Operation 4 with arguments 2 and 0 is the modulate of texture and diffuse.
  stage.color[0] = 4;
  stage.color[1] = 2;
  stage.color[2] = 0;
  // Operation 2 selects the first argument, and argument 0 is diffuse, so alpha comes from the
  // vertex and not from the texture.
  stage.alpha[0] = 2;
  stage.alpha[1] = 0;
  stage.parameters[2] = 1;
  stage.parameters[3] = transform_flags;
  // Operation 1 disables a stage. The remaining stages are switched off so that they ask for no
  // coordinates of their own.
  for (uint32_t i = 1; i < 8; ++i) c.fixed.stages[i].color[0] = 1;
  return c;
}

TEST_P(BridgeDrawTest, ProgrammableDrawAdmissibility) {
  constexpr uint32_t kProjected = 0x100;
  Bridge::VertexProgram writes_xy = vertex_program();
  // Clears all coordinate sets and then gives set 0 just x and y. It is the least a textured stage
  // can use, and a projecting stage is admitted with it as well.
  writes_xy.interface_description.texcoord_masks.fill(0);
  writes_xy.interface_description.texcoord_masks[0] = 0x3;
  EXPECT_TRUE(bridge_.programmable_draw_admissible(&writes_xy, textured_stage_constants(0), nullptr));
  EXPECT_TRUE(bridge_.programmable_draw_admissible(&writes_xy, textured_stage_constants(kProjected), nullptr))
      << "a projecting stage reads w, zero where it is not written";

  struct Case {
    const char* name;
    void (*change)(Bridge::VertexProgram&, Constants&);
    bool admitted;
  };
  // Each case changes one thing in a complete program or its constants. Outputs that are not
  // written do not stop a draw; pre-transformed vertices, a coordinate index past the eight sets
  // and a missing execution program do.
  const Case cases[] = {
      {"complete program", [](Bridge::VertexProgram&, Constants&) {}, true},
      {"pre-transformed vertices",
       [](Bridge::VertexProgram&, Constants& c) { c.state.flags[0] = kDrawPreTransformed; }, false},
      // Outputs not written read as zero.
      {"diffuse not written",
       [](Bridge::VertexProgram& p, Constants&) { p.interface_description.diffuse_mask = 0x7; }, true},
      {"specular enabled but not written",
       [](Bridge::VertexProgram&, Constants& c) { c.state.flags[0] = kDrawAddSpecular; }, true},
      {"coordinate index 8",
       [](Bridge::VertexProgram&, Constants& c) { c.fixed.stages[5].parameters[0] = 8; }, false},
      {"vertex fog not written", [](Bridge::VertexProgram&, Constants& c) { c.fixed.fog[0] = 1; }, true},
      {"vertex fog written",
       [](Bridge::VertexProgram& p, Constants& c) {
         c.fixed.fog[0] = 1;
         p.interface_description.fog_written = 1;
       },
       true},
      {"table fog needs no vertex fog",
       [](Bridge::VertexProgram&, Constants& c) {
         c.fixed.fog[0] = 1;
         c.fixed.fog[1] = 3;
       },
       true},
      {"no program", [](Bridge::VertexProgram& p, Constants&) { p.program = nullptr; }, false},
  };
  for (const Case& c : cases) {
    // Built anew in each pass, so that one case's change does not carry over to the next.
    Bridge::VertexProgram program = vertex_program();
    Constants constants = textured_stage_constants(0);
    c.change(program, constants);
    EXPECT_EQ(bridge_.programmable_draw_admissible(&program, constants, nullptr), c.admitted) << c.name;
  }

  // A pixel program's own usage replaces the fixed stages'.
  StageUsage reads_set_3;
  // The pixel program reads x, y and z of coordinate set 3, mask 0x7. The vertex program first
  // writes all four components, then x and y alone, mask 0x3; the draw is admitted both times, as
  // z then reads as zero.
  reads_set_3.coordinate_masks[3] = 0x7;
  PixelBinding pixel = pixel_binding(701, reads_set_3);
  Bridge::VertexProgram program = vertex_program();
  EXPECT_TRUE(bridge_.programmable_draw_admissible(&program, textured_stage_constants(kProjected), &pixel));
  program.interface_description.texcoord_masks[3] = 0x3;
  EXPECT_TRUE(bridge_.programmable_draw_admissible(&program, constants_, &pixel));
  // Takes away the execution program first and the whole pixel program next. Either gap refuses
  // the draw, even though the vertex program is complete.
  pixel.program->program = nullptr;
  EXPECT_FALSE(bridge_.programmable_draw_admissible(&program, constants_, &pixel));
  pixel.program = nullptr;
  EXPECT_FALSE(bridge_.programmable_draw_admissible(&program, constants_, &pixel));

  // A refused draw sends nothing.
  std::vector<ProgramVertex> vertices(3);
  Constants pre_transformed = textured_stage_constants(0);
  pre_transformed.state.flags[0] = kDrawPreTransformed;
  // The draw call applies the same rule as the query above: pre-transformed vertices make it
  // return false before anything is sent.
  EXPECT_FALSE(bridge_.draw_canonical_legacy(vertices, writes_xy, {}, pre_transformed, state_record_, nullptr, {}));
  EXPECT_TRUE(nothing_sent());
}

}  // namespace
}  // namespace vorla::vk::irbridge
