// Draws of the native executor on lavapipe: refusals called on the
// executor's draw entry directly (the IR refuses many of these inputs before
// they reach it) with their exact texts and an unchanged draw count, the
// outcome of each family's range checks, and a fixed-function triangle sent
// through the command stream whose pixels are read back.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/session.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader23_resources.h"
#include "tests/shader/token_builder.h"
#include "tests/shader/vertex/vertex_test_shaders.h"
#include "tests/vk/dirty_storage.h"
#include "tests/vk/execution/native_backend_fixture.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution {
namespace {

using testing::operation;
using testing::thrown_text;
using testing::valid_policy;
using vorla::testing::MadeOver;
using Access = vk::PrimitiveRendererTestAccess;
namespace st = vorla::shader::testing;

constexpr std::uint32_t kSize = testing::kTargetSize;

// Pre-transformed vertices whose diffuse colour stage 0 selects.
vk::Constants diffuse_constants() {
  vk::Constants constants;
  vk::init_fixed_function_constants(constants);
  constants.state.flags[0] = vk::kDrawPreTransformed | vk::kDrawHasDiffuse;
  vk::TextureStageWords& stage = constants.fixed.stages[0];
  stage.color[0] = stage.alpha[0] = 2;  // select argument 1
  stage.color[1] = stage.alpha[1] = 0;  // diffuse
  constants.fixed.stages[1].color[0] = constants.fixed.stages[1].alpha[0] = 1;  // disable
  return constants;
}

vk::Vertex corner(float x, float y, std::uint32_t diffuse) {
  vk::Vertex v{};
  v.position[0] = x;
  v.position[1] = y;
  v.position[2] = 0.5f;
  v.position[3] = 1.0f;
  v.diffuse = diffuse;
  return v;
}

ir::ParameterBlock block_of(std::uint8_t schema, const void* data, std::uint32_t bytes) {
  ir::ParameterBlock block;
  block.schema = schema;
  block.payload = static_cast<const std::uint8_t*>(data);
  block.payload_bytes = bytes;
  return block;
}

// A canonical fixed draw of `vertices` (first, count) with its constants.
ir::Draw canonical_fixed(const std::vector<vk::Vertex>& vertices, const vk::Constants& constants,
                         std::uint32_t first, std::uint32_t count) {
  ir::Draw draw;
  draw.header.abi_version = ir::kIrAbiVersion;
  draw.header.device_epoch = 1;
  draw.geometry.geometry_kind = 0;
  draw.geometry.topology = 3;  // triangle list
  draw.geometry.stream_mask = 1;
  ir::VertexStream& stream = draw.geometry.streams[0];
  stream.captured_data = reinterpret_cast<const std::uint8_t*>(vertices.data());
  stream.captured_bytes = static_cast<std::uint32_t>(vertices.size() * sizeof(vk::Vertex));
  stream.stride = sizeof(vk::Vertex);
  draw.geometry.first_index = first;
  draw.geometry.element_count = count;
  draw.viewport[2] = draw.viewport[3] = static_cast<float>(kSize);
  draw.parameters[0] = block_of(1, &constants, sizeof(constants));
  return draw;
}

// A raw fixed draw of XYZRHW vertices with a diffuse colour in `raw`, made
// from a canonical one's record.
template <typename RawVertex, std::size_t kCount>
ir::Draw raw_fixed(const std::vector<vk::Vertex>& vertices, const vk::Constants& constants,
                   const RawVertex (&raw)[kCount]) {
  ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
  draw.geometry.geometry_kind = 1;
  draw.geometry.fixed_layout.position_kind = 1;
  draw.geometry.fixed_layout.has_diffuse = 1;
  draw.geometry.streams[0].captured_data = reinterpret_cast<const std::uint8_t*>(raw);
  draw.geometry.streams[0].captured_bytes = sizeof(raw);
  draw.geometry.streams[0].stride = sizeof(RawVertex);
  return draw;
}

class NativeDrawTest : public testing::NativeBackendFixture {
 protected:
  void SetUp() override {
    NativeBackendFixture::SetUp();
    if (HasFatalFailure()) return;
    executor = std::make_unique<NativeExecutor>(backend->renderer(), backend->resources());
    for (int i = 0; i < 10; ++i) vertices.push_back(corner(float(i), 0.0f, 0xFF00FF00u));
  }
  void TearDown() override {
    executor.reset();
    NativeBackendFixture::TearDown();
  }

  std::uint32_t draws() { return Access::active_frame(backend->renderer()).draws; }

  // A resident buffer of `bytes` published under `id`; the test keeps it wanted.
  ir::ResourceRef buffer(std::uint64_t id, std::uint64_t bytes) {
    ir::CreateBuffer record;
    record.resource = {kSession, id, 1, 1, ir::ResourceKind::Buffer};
    record.byte_size = bytes;
    EXPECT_EQ(create(record).status, ir::kReplySuccess) << log();
    return record.resource;
  }

  // Publishes a record the test made, kept wanted by the test.
  ir::ResourceRef publish(std::uint64_t id, NativeResourceRecord record) {
    const ir::ResourceRef ref{kSession, id, 1, 1, ir::ResourceKind::Program};
    leases.push_back(make_resource_lease(ref));
    record.description.resource = ref;
    record.source = leases.back();
    backend->resources().publish_native_resource(std::move(record));
    return ref;
  }

  std::string draw_text(const ir::Draw& draw) {
    return thrown_text([&] { executor->execute_native_draw(draw); });
  }

  std::unique_ptr<NativeExecutor> executor;
  std::vector<vk::Vertex> vertices;
  vk::Constants constants = diffuse_constants();
};

TEST_F(NativeDrawTest, ACanonicalFixedDrawRecordsItsOwnedRange) {
  const std::uint32_t before = draws();
  executor->execute_native_draw(canonical_fixed(vertices, constants, 4, 6));
  EXPECT_EQ(draws(), before + 1) << log();

  EXPECT_EQ(draw_text(canonical_fixed(vertices, constants, 5, 6)), "Canonical fixed range mismatch");
  std::vector<std::uint8_t> odd(vertices.size() * sizeof(vk::Vertex) + 1);
  std::memcpy(odd.data(), vertices.data(), odd.size() - 1);
  ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
  draw.geometry.streams[0].captured_data = odd.data();
  draw.geometry.streams[0].captured_bytes = static_cast<std::uint32_t>(odd.size());
  EXPECT_EQ(draw_text(draw), "Native canonical vertex alignment/extent mismatch");
  EXPECT_EQ(draws(), before + 1);
}

// Each row breaks one rule of a canonical fixed draw that would otherwise be
// recorded; every check comes before the renderer draw.
TEST_F(NativeDrawTest, RefusedDrawsThrowTheirTextsAndRecordNothing) {
  const std::vector<std::uint8_t> spare(4096, 0);
  const std::uint16_t indices[] = {0, 1, 2};
  struct Row {
    const char* text;
    std::function<void(ir::Draw&)> change;
  };
  const Row rows[] = {
      {"Native draw parameter schema mismatch", [](ir::Draw& d) { d.parameters[0].payload_bytes = 2600; }},
      {"Native draw parameter schema mismatch", [](ir::Draw& d) { d.parameters[0].schema = 2; }},
      {"Native draw parameter schema mismatch", [](ir::Draw& d) { d.parameters[0].schema_version = 2; }},
      {"Native UP cannot mix resident indices or multiple streams",
       [&](ir::Draw& d) {
         d.geometry.stream_mask = 3;
         d.geometry.streams[1].captured_data = spare.data();
         d.geometry.streams[1].captured_bytes = 64;
       }},
      {"Canonical fixed draw requires owned triangle-list vertices", [](ir::Draw& d) { d.geometry.topology = 4; }},
      {"Native upload offset exceeds owned span",
       [](ir::Draw& d) { d.geometry.streams[0].base_offset = d.geometry.streams[0].captured_bytes + 4ull; }},
      {"Native upload offset exceeds owned span",
       [](ir::Draw& d) { d.geometry.streams[0].base_offset = 1ull << 32; }},
      {"Native index upload range mismatch",
       [&](ir::Draw& d) {
         d.geometry.index_format = 1;
         d.geometry.captured_index_data = reinterpret_cast<const std::uint8_t*>(indices);
         d.geometry.captured_index_bytes = sizeof(indices);
         d.geometry.element_count = 6;
       }},
      {"Native legacy vertex program unavailable", [](ir::Draw& d) { d.geometry.geometry_kind = 2; }},
      {"Native draw geometry family unsupported", [](ir::Draw& d) { d.geometry.geometry_kind = 5; }},
  };
  const std::uint32_t before = draws();
  for (const Row& row : rows) {
    ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
    row.change(draw);
    EXPECT_EQ(draw_text(draw), row.text);
  }
  EXPECT_EQ(draws(), before) << log();
}

// Raw fixed draws: the user-pointer path with 16-bit indices, and resident
// storage whose declared extents must be the buffers'.
TEST_F(NativeDrawTest, RawFixedDrawsCheckUserAndResidentRanges) {
  struct RawVertex {
    float position[4];
    std::uint32_t diffuse;
  };
  const RawVertex raw[] = {{{0, 0, 0.5f, 1}, 0xFFFF0000u}, {{8, 0, 0.5f, 1}, 0xFFFF0000u}, {{0, 8, 0.5f, 1}, 0xFFFF0000u}};
  const std::uint16_t indices[] = {0, 1, 2};
  ir::Draw draw = raw_fixed(vertices, constants, raw);
  draw.geometry.index_format = 1;
  draw.geometry.captured_index_data = reinterpret_cast<const std::uint8_t*>(indices);
  draw.geometry.captured_index_bytes = sizeof(indices);
  const std::uint32_t before = draws();
  executor->execute_native_draw(draw);
  EXPECT_EQ(draws(), before + 1) << log();

  ir::Draw wide_base = draw;
  wide_base.geometry.base_vertex = std::int64_t{1} << 31;
  EXPECT_EQ(draw_text(wide_base), "Native geometry base exceeds int32");

  // Resident stream 0 of 64 bytes.
  ir::Draw resident = draw;
  resident.geometry.index_format = 0;
  resident.geometry.captured_index_data = nullptr;
  resident.geometry.captured_index_bytes = 0;
  ir::VertexStream& stream = resident.geometry.streams[0];
  stream.buffer = buffer(50, 64);
  stream.captured_data = nullptr;
  stream.captured_bytes = 0;
  stream.storage_bytes = 128;
  EXPECT_EQ(draw_text(resident), "Native resident stream logical extent mismatch");
  stream.storage_bytes = 64;
  ir::Draw mixed = resident;
  mixed.geometry.index_format = 1;
  mixed.geometry.captured_index_data = reinterpret_cast<const std::uint8_t*>(indices);
  mixed.geometry.captured_index_bytes = sizeof(indices);
  EXPECT_EQ(draw_text(mixed), "Native resident geometry cannot mix UP index bytes");
  ir::Draw index_extent = resident;
  index_extent.geometry.index_format = 1;
  index_extent.geometry.index_buffer = buffer(51, 32);
  index_extent.geometry.index_storage_bytes = 16;
  EXPECT_EQ(draw_text(index_extent), "Native resident index logical extent mismatch");
  index_extent.geometry.index_storage_bytes = 32;
  index_extent.geometry.index_offset = 3;
  EXPECT_EQ(draw_text(index_extent), "Native resident index offset is unaligned");
  EXPECT_EQ(draws(), before + 1);

  // The resident draw is recorded and its storage stays leased by the frame:
  // the lease is what keeps a later upload from writing the version in place.
  const std::shared_ptr<NativeBufferVersion> version =
      backend->resources().resolve_native_resource(stream.buffer, false).storage;
  ASSERT_TRUE(version);
  EXPECT_EQ(version->in_use.load(), 0u) << "refused draws hold no lease";
  const std::size_t retained = Access::active_frame(backend->renderer()).retained_storages.size();
  executor->execute_native_draw(resident);
  EXPECT_EQ(draws(), before + 2) << log();
  EXPECT_EQ(Access::active_frame(backend->renderer()).retained_storages.size(), retained + 1);
  EXPECT_EQ(version->in_use.load(), 1u);
  // Later draws of the frame from the same storage lease nothing more; the
  // next frame leases it again.
  executor->execute_native_draw(resident);
  EXPECT_EQ(draws(), before + 3) << log();
  EXPECT_EQ(Access::active_frame(backend->renderer()).retained_storages.size(), retained + 1);
  EXPECT_EQ(version->in_use.load(), 1u);
  backend->renderer().submit_frame(false);
  ASSERT_TRUE(backend->renderer().begin_frame()) << log();
  executor->execute_native_draw(resident);
  EXPECT_EQ(Access::active_frame(backend->renderer()).retained_storages.size(), 1u) << log();
}

// A draw converts its state and vertex format only when they differ from
// the last draw's: a change of either alone must reach the renderer, and a
// refused one is refused again after an accepted one.
TEST_F(NativeDrawTest, AChangedStateOrVertexFormatIsConvertedAgain) {
  struct RawVertex {
    float position[4];
    std::uint32_t diffuse;
    std::uint32_t specular;
  };
  const RawVertex raw[] = {{{0, 0, 0.5f, 1}, 0xFFFF0000u, 0}, {{8, 0, 0.5f, 1}, 0xFFFF0000u, 0},
                           {{0, 8, 0.5f, 1}, 0xFFFF0000u, 0}};
  ir::Draw draw = raw_fixed(vertices, constants, raw);
  const auto creates = [&] { return Access::pipeline_counters(backend->renderer()).creates; };

  const std::uint32_t before = draws();
  executor->execute_native_draw(draw);
  const std::uint64_t first = creates();
  executor->execute_native_draw(draw);
  EXPECT_EQ(creates(), first) << "nothing changed";

  ir::Draw culled = draw;
  culled.raster.cull_mode = 1;
  executor->execute_native_draw(culled);
  EXPECT_EQ(creates(), first + 1) << "the state alone changed";
  ir::Draw refused_state = draw;
  refused_state.raster.src_blend = 17;
  EXPECT_EQ(draw_text(refused_state), vk::kSemanticStateRefused);

  ir::Draw specular = draw;
  specular.geometry.fixed_layout.has_specular = 1;
  executor->execute_native_draw(specular);
  EXPECT_EQ(creates(), first + 2) << "the vertex format alone changed";
  ir::Draw refused_layout = specular;
  refused_layout.geometry.fixed_layout.has_normal = 1;  // with a pre-transformed position
  EXPECT_EQ(draw_text(refused_layout), vk::kSemanticLayoutRefused);

  executor->execute_native_draw(draw);
  EXPECT_EQ(creates(), first + 2) << "the first state and format again";
  EXPECT_EQ(draws(), before + 5) << log();
}

// Canonical legacy draws read their indices on the CPU: base vertex 2 moves
// every index by two, and an index that lands on the vertex count refuses.
TEST_F(NativeDrawTest, CanonicalLegacyIndicesAreShiftedAndChecked) {
  st::ShaderTokens tokens(st::kVs11);
  tokens.ins(st::op::kMov, {st::oPos(), st::src(st::kInput, 0)})
      .ins(st::op::kMov, {st::dst(st::kColorOut, 0), st::src(st::kInput, 1)})
      .end();
  NativeResourceRecord record;
  record.vertex_program = backend->renderer().create_vertex_program(st::import_vs(tokens).module, 0xFFFF, {}, 0);
  ASSERT_TRUE(record.vertex_program) << log();
  const ir::ResourceRef program = publish(60, std::move(record));

  std::vector<vk::ProgramVertex> registers(6);
  for (std::size_t i = 0; i < registers.size(); ++i) {
    registers[i].registers[0][0] = (i % 3 == 1) ? 0.5f : -0.5f;
    registers[i].registers[0][1] = (i % 3 == 2) ? 0.5f : -0.5f;
    registers[i].registers[0][3] = 1.0f;
  }
  const std::uint16_t indices[] = {0, 1, 2, 1, 2, 3};
  const vk::shader::VertexGlslUniforms uniforms;
  constants.state.flags[0] &= ~vk::kDrawPreTransformed;  // a vertex program writes clip space
  ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
  draw.geometry.geometry_kind = 2;
  draw.geometry.streams[0].captured_data = reinterpret_cast<const std::uint8_t*>(registers.data());
  draw.geometry.streams[0].captured_bytes = static_cast<std::uint32_t>(registers.size() * sizeof(vk::ProgramVertex));
  draw.geometry.streams[0].stride = sizeof(vk::ProgramVertex);
  draw.geometry.index_format = 1;
  draw.geometry.captured_index_data = reinterpret_cast<const std::uint8_t*>(indices);
  draw.geometry.captured_index_bytes = sizeof(indices);
  draw.geometry.base_vertex = 2;
  draw.vertex_program = {1, program};
  draw.parameters[1] = block_of(2, &uniforms, sizeof(uniforms));

  const std::uint32_t before = draws();
  ASSERT_NO_THROW(executor->execute_native_draw(draw)) << log();  // vertices 2 to 4 of six
  EXPECT_EQ(draws(), before + 1);

  draw.geometry.element_count = 6;
  draw.geometry.base_vertex = 3;  // the last index, 3, becomes 6: the vertex count
  EXPECT_EQ(draw_text(draw), "Canonical legacy index range mismatch");
  draw.geometry.base_vertex = 2;
  draw.parameters[1].payload_bytes = 1500;
  EXPECT_EQ(draw_text(draw), "Native draw parameter schema mismatch");
  EXPECT_EQ(draws(), before + 1);
}

// Modern draws check their geometry after the linked program is resolved.
class NativeModernDrawTest : public NativeDrawTest {
 protected:
  void SetUp() override {
    NativeDrawTest::SetUp();
    if (HasFatalFailure()) return;
    program = linked(70, 0);
    ir::CreateInputLayout layout;
    layout.resource = {kSession, 71, 1, 1, ir::ResourceKind::InputLayout};
    const ir::InputElement position{0, 0, ir::ValueType::Float4, 0};
    layout.elements = &position;
    layout.element_count = 1;
    ASSERT_EQ(create(layout).status, ir::kReplySuccess) << log();

    draw = canonical_fixed(vertices, constants, 0, 3);
    draw.geometry.geometry_kind = 4;
    draw.geometry.streams[0].captured_data = reinterpret_cast<const std::uint8_t*>(positions.data());
    draw.geometry.streams[0].captured_bytes = static_cast<std::uint32_t>(positions.size() * sizeof(float));
    draw.geometry.streams[0].stride = 16;
    draw.geometry.input_layout = layout.resource;
    draw.linked_program = {3, program};
    draw.parameters[0] = {};
    draw.parameters[1] = block_of(4, &uniforms, sizeof(uniforms));
    draw.parameters[2] = block_of(4, &uniforms, sizeof(uniforms));
  }

  // vs_2_0 passing v0 through, ps_2_0 writing constant c`colour`.
  ir::ResourceRef linked(std::uint64_t id, std::uint32_t colour, const vk::Program23Request& request = {}) {
    st::ShaderTokens vertex(st::vs(2, 0));
    vertex.ins2(st::op::kDcl, {st::dcl_usage(0), st::dst(st::kInput, 0)})
        .ins2(st::op::kMov, {st::dst(st::kRasterOut, 0), st::src(st::kInput, 0)})
        .end();
    st::ShaderTokens pixel(st::ps(2, 0));
    pixel.ins2(st::op::kMov, {st::dst(st::kPixelColorOut, 0), st::src(st::kConst, colour)}).end();
    NativeResourceRecord record;
    record.linked_program =
        backend->renderer().create_shader_program23_words(vertex.tokens(), pixel.tokens(), request);
    EXPECT_TRUE(record.linked_program) << log();
    return publish(id, std::move(record));
  }

  std::uint64_t slots_reused() { return Access::shader23_slots_reused(backend->renderer()); }

  const std::vector<float> positions = {-1, -1, 0, 1, 1, -1, 0, 1, -1, 1, 0, 1};
  const vk::shader::ShaderUniforms23 uniforms;
  ir::ResourceRef program;
  ir::Draw draw;
};

TEST_F(NativeModernDrawTest, RefusalsComeBeforeTheDraw) {
  const std::uint32_t before = draws();
  ir::Draw unknown = draw;
  unknown.geometry.index_format = 3;
  unknown.geometry.captured_index_data = reinterpret_cast<const std::uint8_t*>(positions.data());
  unknown.geometry.captured_index_bytes = 12;
  EXPECT_EQ(draw_text(unknown), "Native draw has unknown index format");
  EXPECT_THROW(executor->execute_native_draw(unknown), std::invalid_argument);

  ir::Draw two_streams = draw;
  two_streams.geometry.stream_mask = 3;
  two_streams.geometry.streams[1] = draw.geometry.streams[0];
  EXPECT_EQ(draw_text(two_streams), "Native UP cannot mix resident indices or multiple streams");

  ir::Draw wrong_schema = draw;
  wrong_schema.parameters[2].schema = 3;
  EXPECT_EQ(draw_text(wrong_schema), "Native draw parameter schema mismatch");

  ir::Draw wide_base = draw;
  wide_base.geometry.base_vertex = -(std::int64_t{1} << 31) - 1;
  EXPECT_EQ(draw_text(wide_base), "Native geometry base exceeds int32");

  ir::Draw other_fallback = draw;
  other_fallback.fallback_policy = 1;
  other_fallback.fallback_program = {3, linked(72, 1)};
  EXPECT_EQ(draw_text(other_fallback), "Receiver fallback is not the unchanged original native program");
  EXPECT_EQ(draws(), before);
}

TEST_F(NativeModernDrawTest, EqualTexturesReuseTheirSetAndAChangedSlotMakesANewOne) {
  const std::uint32_t before = draws();
  ASSERT_NO_THROW(executor->execute_native_draw(draw)) << log();
  EXPECT_EQ(draws(), before + 1);
  // Rebuilding a set from the previous one reuses its unchanged slots.
  const std::uint64_t reused = slots_reused();
  executor->execute_native_draw(draw);
  EXPECT_EQ(slots_reused(), reused);

  draw.sample_mask = 1;
  draw.samples[0].missing_image_fallback = 1;
  executor->execute_native_draw(draw);
  EXPECT_GT(slots_reused(), reused);

  // A draw naming its own program and input as the fallback draws them.
  draw.fallback_policy = 1;
  draw.fallback_program = draw.linked_program;
  draw.fallback_layout = draw.geometry.input_layout;
  ASSERT_NO_THROW(executor->execute_native_draw(draw)) << log();
  EXPECT_EQ(draws(), before + 4);
}

// The fixed stages' sampler slots are compared byte for byte with the last
// binding's. The device makes a slot on its stack, over whatever that held,
// and copies it into the draw: a draw whose slot was made over other bytes
// but holds the same fields binds nothing again.
TEST_F(NativeDrawTest, EqualSlotsMadeOverOtherBytesBindNothingAgain) {
  vk::PrimitiveRenderer& renderer = backend->renderer();
  const auto draw_with_slot_over = [&](unsigned char pattern) {
    MadeOver<ir::SampleBinding> slot(pattern);
    slot->address_u = 2;
    slot->missing_image_fallback = 1;
    ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
    draw.samples[0] = *slot;
    draw.sample_mask = 1;
    return draw;
  };
  executor->execute_native_draw(draw_with_slot_over(0xAA));
  const std::uint64_t binds = renderer.texture_descriptor_binds();
  ir::Draw again = draw_with_slot_over(0x55);
  executor->execute_native_draw(again);
  EXPECT_EQ(renderer.texture_descriptor_binds(), binds) << log();
  again.samples[0].address_u = 1;
  executor->execute_native_draw(again);
  EXPECT_EQ(renderer.texture_descriptor_binds(), binds + 1) << "a changed slot is bound" << log();
}

// A new device epoch drops the binding caches: the same fixed binding is
// bound again.
TEST_F(NativeDrawTest, ANewDeviceEpochRebindsTheFixedStages) {
  vk::PrimitiveRenderer& renderer = backend->renderer();
  ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
  draw.sample_mask = 1;
  draw.samples[0].missing_image_fallback = 1;
  executor->execute_native_draw(draw);
  const std::uint64_t binds = renderer.texture_descriptor_binds();
  executor->execute_native_draw(draw);
  EXPECT_EQ(renderer.texture_descriptor_binds(), binds);
  draw.header.device_epoch = 2;
  executor->execute_native_draw(draw);
  EXPECT_EQ(renderer.texture_descriptor_binds(), binds + 1) << log();
}

// A draw naming the targets of the draw before it keeps them bound; it
// selects them again once another binding was made in between, and refuses
// them once they were released.
TEST_F(NativeDrawTest, ADrawOfTheLastTargetsSelectsThemAgainWhereTheBindingOrTheRegistryChanged) {
  const auto target = [&](std::uint64_t id) {
    ir::CreateImage create;
    create.header = header();
    create.resource = {kSession, id, 1, 1, ir::ResourceKind::Image};
    create.description.width = create.description.height = kSize;
    create.description.usage = kDefaultSemanticUsage | ir::kImageUsageColorAttachment;
    leases.push_back(make_resource_lease(create.resource));
    EXPECT_EQ(run(operation(create), std::span(&leases.back(), 1)).status, ir::kReplySuccess) << log();
    return create.resource;
  };
  const ir::ResourceRef first = target(60);
  const ir::ResourceRef second = target(61);
  const auto image_of = [&](const ir::ResourceRef& ref) { return backend->resources().resolve_image_owner(ref); };
  const auto bound_color = [&] { return backend->renderer().current_binding()->color.image; };
  ir::Draw draw = canonical_fixed(vertices, constants, 0, 3);
  draw.header = header();
  draw.targets.color = first;

  run(operation(draw));
  const std::shared_ptr<vk::AttachmentBinding> binding = backend->renderer().current_binding();
  EXPECT_EQ(bound_color(), image_of(first)) << log();
  run(operation(draw));
  EXPECT_EQ(backend->renderer().current_binding(), binding) << "the same targets stay bound";

  ir::BindTargets other;
  other.header = header();
  other.targets.color = second;
  run(operation(other));
  EXPECT_EQ(bound_color(), image_of(second));
  run(operation(draw));
  EXPECT_EQ(bound_color(), image_of(first)) << "another binding was made in between";
  run(operation(draw));
  // The renderer binds other targets itself (an effect pass, a reset).
  ASSERT_TRUE(backend->renderer().select_attachments({image_of(second), 0, 0}, {})) << log();
  run(operation(draw));
  EXPECT_EQ(bound_color(), image_of(first)) << "the renderer bound others in between";
  run(operation(draw));

  ir::ReleaseResource release;
  release.header = header();
  release.resource = first;
  run(operation(release));
  EXPECT_EQ(thrown_text([&] { run(operation(draw)); }), "Retired native resource incarnation or revision");
}

// The whole path: a green triangle over the lower left half of a cleared
// 16x16 target, validated by the IR and drawn by the back end's executor.
// The draw names its own target although the last clear bound another one:
// the triangle lands in the draw's target and the other stays cleared.
TEST_F(NativeDrawTest, AFixedFunctionTriangleThroughTheSessionReachesItsOwnTarget) {
  ir::Session session(testing::worker_session_config());
  ir::Client client(&session, nullptr);
  ASSERT_EQ(testing::initialize_session(client).status, ir::kReplySuccess) << log();

  ir::ImageDescription description;
  description.width = description.height = kSize;
  description.usage = kDefaultSemanticUsage | ir::kImageUsageColorAttachment;
  const std::shared_ptr<Image> target = client.ir_create_image(description);
  const std::shared_ptr<Image> other = client.ir_create_image(description);
  ASSERT_TRUE(target != nullptr && other != nullptr) << log();
  const std::shared_ptr<ResourceLease> retained[] = {target->lease, other->lease};

  const ir::ClearRect whole{0, 0, static_cast<std::int32_t>(kSize), static_cast<std::int32_t>(kSize)};
  for (const std::shared_ptr<Image>& image : {target, other}) {
    ir::Clear clear;
    clear.header = client.next_command_header();
    clear.clear_color = 1;
    clear.color = 0xFF0000FFu;
    clear.rects = &whole;
    clear.rect_count = 1;
    clear.targets.color = image->resource;
    ASSERT_EQ(session.round_trip(operation(clear), retained).status, ir::kReplySuccess) << log();
  }

  const std::vector<vk::Vertex> triangle = {corner(0, 0, 0xFF00FF00u), corner(kSize, kSize, 0xFF00FF00u),
                                            corner(0, kSize, 0xFF00FF00u)};
  ir::Draw draw = canonical_fixed(triangle, constants, 0, 3);
  draw.header = client.next_command_header();
  draw.targets.color = target->resource;
  ASSERT_EQ(session.round_trip(operation(draw), retained).status, ir::kReplySuccess) << log();

  // B8G8R8A8 pixels of a read-back image.
  const auto read = [&](const std::shared_ptr<Image>& image) {
    ir::Readback readback;
    readback.header = client.next_command_header();
    readback.image = image->resource;
    readback.response_byte_budget = ir::kClientReadbackBudget;
    const ir::Reply reply = session.round_trip(operation(readback), retained);
    const auto* output = std::get_if<ir::ReadbackOutput>(&reply.result);
    EXPECT_TRUE(output != nullptr && output->bytes && output->bytes->size() == std::size_t{kSize} * kSize * 4)
        << log();
    return output != nullptr && output->bytes ? *output->bytes : std::vector<std::uint8_t>{};
  };
  const auto pixel = [](const std::vector<std::uint8_t>& bytes, std::uint32_t x, std::uint32_t y) {
    if (bytes.size() < std::size_t{kSize} * kSize * 4) return ~0u;
    const std::uint8_t* p = bytes.data() + (std::size_t{y} * kSize + x) * 4;
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
  };
  // Below the diagonal green, above it the clear's blue.
  const std::vector<std::uint8_t> drawn = read(target);
  EXPECT_EQ(pixel(drawn, 2, 13), 0x00FF00u);
  EXPECT_EQ(pixel(drawn, 13, 2), 0x0000FFu);
  const std::vector<std::uint8_t> untouched = read(other);
  EXPECT_EQ(pixel(untouched, 2, 13), 0x0000FFu);
  EXPECT_EQ(pixel(untouched, 13, 2), 0x0000FFu);
  EXPECT_FALSE(session.has_failed());
}

// The effects' answer to whether a draw renders into their current
// receiver, fixed by the test.
class ReceiverAnswer final : public EffectConsumer {
 public:
  explicit ReceiverAnswer(bool qualifies) : qualifies_(qualifies) {}
  ir::EffectReply consume_effect_command(const ir::EffectCommand&) override {
    throw std::logic_error("no effect commands here");
  }
  void notify_effects(std::uint8_t) override {}
  void effects_note_image_upload(const std::shared_ptr<vk::ImageResource>&) override {}
  void effects_note_query(bool) override {}
  void effects_note_reset(std::uint64_t) override {}
  bool receiver_draw_capture_check(const ir::Draw&) override { return qualifies_; }
  void shutdown_effects() override {}

 private:
  bool qualifies_;
};

// Draws carrying a receiver camera into a native receiver binding of the
// renderer, with the effects qualifying them or not.
class NativeReceiverDrawTest : public NativeModernDrawTest {
 protected:
  void SetUp() override {
    backend->renderer().set_native_receiver_enabled(true);
    NativeModernDrawTest::SetUp();
    if (HasFatalFailure()) return;
    vk::PrimitiveRenderer& renderer = backend->renderer();
    const auto image = [&](VkFormat format, std::uint32_t aspect, std::uint32_t usage) {
      vk::ImageDescription d;
      d.width = d.height = kSize;
      d.format = format;
      d.aspect = aspect;
      d.usage = usage;
      return renderer.create_image(d, false, nullptr);
    };
    color = image(VK_FORMAT_B8G8R8A8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT);
    depth = image(VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT,
                  VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT);
    ASSERT_TRUE(color && depth) << log();
    ASSERT_TRUE(begin_recording(renderer)) << log();
    ASSERT_TRUE(renderer.change_native_receiver_attachments({color, 0, 0}, {depth, 0, 0}, false)) << log();
    camera.viewport[2] = camera.viewport[3] = static_cast<float>(kSize);
    camera.kind = 1;
  }

  void TearDown() override {
    // The images go before the device that made them.
    color.reset();
    depth.reset();
    NativeModernDrawTest::TearDown();
  }

  vk::PrimitiveRenderer::FrameContext& frame() { return Access::active_frame(backend->renderer()); }

  std::shared_ptr<vk::ImageResource> color;
  std::shared_ptr<vk::ImageResource> depth;
  ir::EffectCamera camera;  // a receiver camera without projection
};

TEST_F(NativeReceiverDrawTest, OnlyAQualifiedFixedDrawHandsItsReceiverCameraToTheDraw) {
  ir::Draw fixed = canonical_fixed(vertices, constants, 0, 3);
  fixed.parameters[3] = block_of(6, &camera, sizeof(camera));
  for (const bool qualifies : {false, true}) {
    SCOPED_TRACE(qualifies ? "qualified" : "not qualified");
    ReceiverAnswer effects(qualifies);
    NativeExecutor receiving(backend->renderer(), backend->resources(), &effects);
    const std::uint32_t before = draws();
    ASSERT_NO_THROW(receiving.execute_native_draw(fixed)) << log();
    EXPECT_EQ(draws(), before + 1);
    // A receiver record is written only for receiver uniforms; this
    // pre-transformed draw gets the default one.
    EXPECT_EQ(frame().receiver_staging[0].last_kind, qualifies ? 1u : 0u) << log();
  }

  // The block is read only when the draw qualifies.
  fixed.parameters[3].payload_bytes = 64;
  ReceiverAnswer refused(false);
  EXPECT_NO_THROW(NativeExecutor(backend->renderer(), backend->resources(), &refused).execute_native_draw(fixed));
  ReceiverAnswer qualified(true);
  NativeExecutor receiving(backend->renderer(), backend->resources(), &qualified);
  EXPECT_EQ(thrown_text([&] { receiving.execute_native_draw(fixed); }), "Native draw parameter schema mismatch");
}

TEST_F(NativeReceiverDrawTest, AQualifiedModernDrawKeepsItsReceiverProgramWithItsCamera) {
  vk::Program23Request request;
  request.receiver_output = vorla::shader::AuxiliaryReceiverOutput::Geometry;
  draw.linked_program = {3, linked(73, 0, request)};
  draw.fallback_policy = 1;
  draw.fallback_program = {3, program};
  draw.fallback_layout = draw.geometry.input_layout;
  // A camera that describes the draw's own raster: the identity projection
  // of its constants and the whole target; a triangle that owns its depth.
  camera.kind = 2;
  camera.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  vk::shader::ShaderUniforms23 projected;
  const float projection[4] = {camera.scales[0], camera.scales[1], camera.offsets[0], camera.offsets[1]};
  std::memcpy(projected.clip_scale_bias, projection, sizeof(projection));
  draw.parameters[1] = block_of(4, &projected, sizeof(projected));
  draw.raster.depth_mode = 1;
  draw.parameters[3] = block_of(6, &camera, sizeof(camera));
  const vk::Shader23UniformRecord& record = frame().shader23_last_uniforms[2];

  ReceiverAnswer refused(false);
  NativeExecutor plain(backend->renderer(), backend->resources(), &refused);
  ASSERT_NO_THROW(plain.execute_native_draw(draw)) << log();
  EXPECT_FALSE(record.valid) << "the fallback drew, without receiver uniforms";

  ReceiverAnswer qualified(true);
  NativeExecutor receiving(backend->renderer(), backend->resources(), &qualified);
  ASSERT_TRUE(begin_recording(backend->renderer())) << log();
  ASSERT_TRUE(backend->renderer().change_native_receiver_attachments({color, 0, 0}, {depth, 0, 0}, false)) << log();
  ASSERT_NO_THROW(receiving.execute_native_draw(draw)) << log();
  ASSERT_TRUE(record.valid) << log();
  EXPECT_EQ(std::memcmp(record.shadow.data(), &camera, sizeof(camera)), 0) << "the draw's camera is kept";
}

}  // namespace
}  // namespace vorla::execution
