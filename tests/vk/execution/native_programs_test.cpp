// Program creation of the native executor on lavapipe, sent to the back end
// directly: what each program family publishes, and the creations that
// answer status 3 with nothing published.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/ir/program_modules.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/vk/execution/native_executor.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader23_resources.h"
#include "tests/shader/token_builder.h"
#include "tests/shader/vertex/vertex_test_shaders.h"
#include "tests/vk/execution/backend_test_support.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution {
namespace {

using testing::operation;
using testing::thrown_text;
using testing::valid_policy;
namespace st = vorla::shader::testing;

// Creates vertex, fixed pixel and linked programs on the back end and compares the reply with the
// record in the registry. SetUp must initialize the device before a command can create anything.
// After that a test fills in a description, program wraps it in a creation record, and create adds
// the header and the lease and sends it through run. Vertex programs also name an input layout,
// which has to be created first. Creations that can't give a program either answer with a status
// or throw, and the tests keep the two apart.
class NativeProgramTest : public vk::testing::RendererFixture {
 protected:
  static constexpr std::uint64_t kSession = 95;

  void SetUp() override {
    // lavapipe is a CPU device, so this setting is given before Initialize is run.
    log_at(3, "AllowCpuDevice=1\r\n");
    ir::Initialize init;
    init.header = header();
    init.width = 16;
    init.height = 16;
    init.execution_policy = valid_policy();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on a back end
    // that failed to start.
    ASSERT_EQ(run(operation(init)).status, ir::kReplySuccess) << log();
  }

  ir::CommandHeader header() const {
    ir::CommandHeader h;
    h.abi_version = ir::kIrAbiVersion;
    h.session = kSession;
    h.device_epoch = 1;
    return h;
  }

  // Without a second argument the back end receives a count of 0 and no leases.
  ir::Reply run(ir::Operation op, std::span<const std::shared_ptr<ResourceLease>> retained = {}) {
    ir::Reply reply;
    backend->execute(op, retained.data(), retained.size(), reply);
    return reply;
  }

  static ir::ResourceRef ref(std::uint64_t id, ir::ResourceKind kind) { return {kSession, id, 1, 1, kind}; }

  // A creation whose packet carries the created resource's lifetime.
  template <typename Record>
  ir::Reply create(Record record, bool with_lifetime = true) {
    record.header = header();
    // The lease is stored even when with_lifetime is false: the flag only withholds it from the
    // packet. Since leases lives as long as the fixture, created resources stay wanted for the
    // whole test.
    leases.push_back(make_resource_lease(record.resource));
    return run(operation(record), with_lifetime ? std::span(&leases.back(), 1)
                                                : std::span<const std::shared_ptr<ResourceLease>>());
  }

  // A failed creation is reported but doesn't stop the test, and the reference is returned either
  // way. The elements are only borrowed for the call, so callers may pass a temporary vector.
  ir::ResourceRef layout(std::uint64_t id, const std::vector<ir::InputElement>& elements) {
    ir::CreateInputLayout record;
    record.resource = ref(id, ir::ResourceKind::InputLayout);
    record.elements = elements.data();
    record.element_count = static_cast<std::uint32_t>(elements.size());
    EXPECT_EQ(create(record).status, ir::kReplySuccess) << log();
    return record.resource;
  }

  // A small vs_1_1 shader that copies input 0 to the position and input 1 to the first colour. It
  // reads registers 0 and 1 only, so a layout for it has to feed those two.
  static ir::ProgramDescription vertex_description() {
    st::ShaderTokens tokens(st::kVs11);
    tokens.ins(st::op::kMov, {st::oPos(), st::src(st::kInput, 0)})
        .ins(st::op::kMov, {st::dst(st::kColorOut, 0), st::src(st::kInput, 1)})
        .end();
    ir::ProgramDescription description;
    description.program_kind = 1;
    description.vertex_module = st::import_vs(tokens).module;
    description.input_register_mask = 0xFFFF;
    return description;
  }

  // Only builds the record; the header is still unset until create fills it in.
  ir::CreateProgram program(std::uint64_t id, const ir::ProgramDescription& description) {
    ir::CreateProgram record;
    record.resource = ref(id, ir::ResourceKind::Program);
    record.description = description;
    return record;
  }

  // Declared before leases, so the leases are released first and the back end is destroyed after
  // them.
  std::unique_ptr<VulkanBackend> backend = std::make_unique<VulkanBackend>(std::make_shared<BackendHost>());
  std::vector<std::shared_ptr<ResourceLease>> leases;
};

TEST_F(NativeProgramTest, AVertexProgramWithAStreamZeroLayoutIsPublishedWithItsInputs) {
  ir::ProgramDescription description = vertex_description();
  // Stops here if the shader import gave no module, since its size is needed further down.
  ASSERT_NE(description.vertex_module, nullptr);
  // Both elements read stream 0 without a gap: three floats take bytes 0 to 11 and the four-byte
  // colour follows at 12.
  description.input_layout = layout(10, {{0, 0, ir::ValueType::Float3, 0}, {0, 1, static_cast<ir::ValueType>(4), 12}});
  const ir::Reply reply = create(program(20, description));
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const auto& info = std::get<ir::ResourceInfo>(reply.result);
  EXPECT_EQ(info.program.input_locations[0], 0u);
  EXPECT_EQ(info.program.input_locations[1], 1u);
  // The shader reads two registers, so the third word must hold the unused marker. A 0 there would
  // look like location 0.
  EXPECT_EQ(info.program.input_locations[2], ir::kUnusedInterfaceWord);
  // A strict lower bound: the record and the captured module are counted, and something more must
  // be added to them.
  EXPECT_GT(info.byte_extent, 353u + ir::module_capture_bytes(description.vertex_module.get()));

  const NativeResourceRecord& record = backend->resources().resolve_native_resource(info.resource, false);
  ASSERT_TRUE(record.vertex_program);
  // Both attributes read stream 0 in types Vulkan reads: the program takes them directly.
  EXPECT_TRUE(record.vertex_program->direct);
  EXPECT_EQ(info.program.direct_input, 1);
  EXPECT_EQ(info.program.input_byte_extent, record.vertex_program->stride);
}

TEST_F(NativeProgramTest, CreationsWithoutAProgramAnswerThreeAndPublishNothing) {
  ir::ProgramDescription short_normal = vertex_description();
  // The same layout as in the test above except that register 1 has type 9 instead of 4. The
  // layout itself is created without trouble; the program that uses it is what gets refused.
  short_normal.input_layout = layout(11, {{0, 0, ir::ValueType::Float3, 0}, {0, 1, static_cast<ir::ValueType>(9), 12}});
  ir::ProgramDescription no_module = vertex_description();
  no_module.vertex_module = nullptr;
  ir::ProgramDescription wide_pixel_mask;
  wide_pixel_mask.program_kind = 0;
  // 0x100 is bit 8, the first one above the low eight. The cube mask below uses the same value.
  wide_pixel_mask.sampler_mask2 = 0x100;
  ir::ProgramDescription pixel_without_module;
  pixel_without_module.program_kind = 2;
  ir::ProgramDescription wide_cube_mask;
  wide_cube_mask.program_kind = 3;
  wide_cube_mask.cube_sampler_mask = 0x100;
  const ir::ProgramDescription rows[] = {short_normal, no_module, wide_pixel_mask, pixel_without_module,
                                         wide_cube_mask};
  // Taken after layout 11 was published, so that entry is included. Its lease is held, so no sweep
  // can lower the count and cover up an entry added by a refused creation.
  const std::size_t entries = backend->resources().entry_count();
  std::uint64_t id = 30;
  for (const ir::ProgramDescription& row : rows) {
    // Each row uses a new id, so a refusal can't come from an identity that is already taken.
    EXPECT_EQ(create(program(id++, row)).status, ir::kReplyBackendRefusal) << int{row.program_kind} << log();
  }
  EXPECT_EQ(backend->resources().entry_count(), entries);
}

TEST_F(NativeProgramTest, ProgramCreationRefusals) {
  // The description is one that can be built, so the missing lease is the only reason to throw.
  EXPECT_EQ(thrown_text([&] { create(program(40, vertex_description()), false); }),
            "Native program creation lacks source lifetime");
  ir::ProgramDescription unlinkable;
  // The row with the wide cube mask above has no stages either, yet it answers with a status. The
  // mask is therefore checked before linking, and only a description that passes this check gets
  // as far as the throw.
  unlinkable.program_kind = 3;  // neither stage given
  EXPECT_EQ(thrown_text([&] { create(program(41, unlinkable)); }), "Native linked program creation failed");
}

TEST_F(NativeProgramTest, AFixedPixelProgramReportsTheStagesItSamples) {
  ir::ProgramDescription description;
  description.program_kind = 0;
  // Bit 1 marks stage 1 as a cube. No module is given, and for kind 0 that is no reason to refuse.
  description.cube_sampler_mask = 0b10;
  const ir::Reply reply = create(program(50, description));
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const auto& info = std::get<ir::ResourceInfo>(reply.result);
  const NativeResourceRecord& record = backend->resources().resolve_native_resource(info.resource, false);
  ASSERT_TRUE(record.pixel_program);
  // The mask in the reply must be the one the published program reports, so a client can rely on
  // the reply alone.
  EXPECT_EQ(info.program.sampler_metadata, record.pixel_program->sampler_mask());
  EXPECT_GE(info.byte_extent, 313u);
}

TEST_F(NativeProgramTest, ALinkedProgramFromTokensIsPublished) {
  st::ShaderTokens vertex(st::vs(2, 0));
  vertex.ins2(st::op::kDcl, {st::dcl_usage(0), st::dst(st::kInput, 0)})
      .ins2(st::op::kMov, {st::dst(st::kRasterOut, 0), st::src(st::kInput, 0)})
      .end();
  st::ShaderTokens pixel(st::ps(2, 0));
  // The pixel stage writes a constant to its output and reads nothing from the vertex stage, so
  // linking needs no shared interface beyond the position.
  pixel.ins2(st::op::kMov, {st::dst(st::kPixelColorOut, 0), st::src(st::kConst, 0)}).end();
  ir::ProgramDescription description;
  description.program_kind = 3;
  // The description keeps raw pointers into the token builders, so both builders must stay in
  // scope until create returns.
  description.vertex_source = {ir::make_shader_dialect(ir::kShaderDialectModel2And3, ir::kShaderStageVertex),
                               vertex.tokens().data(), static_cast<std::uint32_t>(vertex.tokens().size())};
  description.fragment_source = {ir::make_shader_dialect(ir::kShaderDialectModel2And3, ir::kShaderStageFragment),
                                 pixel.tokens().data(), static_cast<std::uint32_t>(pixel.tokens().size())};
  const ir::Reply reply = create(program(60, description));
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const auto& info = std::get<ir::ResourceInfo>(reply.result);
  // A reference into the registry's own record, valid only while that entry stays published.
  const auto& linked = backend->resources().resolve_native_resource(info.resource, false).linked_program;
  ASSERT_TRUE(linked);
  EXPECT_TRUE(ir::is_empty(info.program.companion));
  // Token stages carry no modules: the record and its two stage texts.
  EXPECT_EQ(info.byte_extent, 3137u + linked->link.vertex.text.size() + 1 + linked->link.fragment.text.size());
  EXPECT_GT(linked->link.fragment.text.size(), 0u);
}

}  // namespace
}  // namespace vorla::execution
