// The Vulkan back end on lavapipe: IR operations built by hand and sent
// through the real session and context (Worker and Inline mode), and the
// back end called directly where the IR would refuse the input.

#include "runtime/vk/execution/vulkan_backend.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/core/profiler/profiler.h"
#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/session.h"
#include "tests/vk/execution/backend_test_support.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution {
namespace {

using ir::ExecutionMode;
using ir::Operation;
using testing::operation;
using testing::thrown_text;
using testing::valid_policy;

// Exercises the Vulkan back end along two paths. The parameterized tests send operations through a
// real session, once per execution mode, and check replies, thrown texts and whether the session
// counts as failed. The others call execute on a back end directly and look into its renderer,
// resources and budget. On both paths this Initialize record, 64 by 48 with a valid policy, has to
// run before other operations are accepted. Plain unit tests of range checks, revisions and budget
// arithmetic close the set without a back end.
ir::Initialize initialize(const ir::CommandHeader& header) {
  ir::Initialize record;
  record.header = header;
  record.width = 64;
  record.height = 48;
  record.execution_policy = valid_policy();
  return record;
}

// The renderer fixture supplies the log and the settings that admit the CPU device.
class BackendModes : public vk::testing::RendererFixture, public ::testing::WithParamInterface<ExecutionMode> {
 protected:
  // Runs before the test body, so the setting is in place when the body creates its session and
  // initializes the device.
  void SetUp() override { log_at(3, "AllowCpuDevice=1\r\n"); }

  // The test parameter selects the mode, and the factory lets the session create its own back end,
  // which these tests reach only through replies.
  ir::SessionConfig config() {
    ir::SessionConfig c;
    c.mode = GetParam();
    c.payload_budget = 0x8000000;
    c.backend_factory = create_vulkan_backend;
    return c;
  }

  // Uses EXPECT because gtest's fatal ASSERT macros work only in functions returning void. The
  // reply is handed back for tests that look at its snapshot.
  static ir::Reply initialized(ir::Session& session) {
    ir::Reply reply = session.round_trip(operation(initialize(session.make_command_header())), {});
    EXPECT_EQ(reply.status, ir::kReplySuccess);
    return reply;
  }
};

// Runs each TEST_P twice. The generator's strings become part of the test names, so they must be
// unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(Modes, BackendModes, ::testing::Values(ExecutionMode::Worker, ExecutionMode::Inline),
                         [](const auto& info) { return info.param == ExecutionMode::Worker ? "Worker" : "Inline"; });

TEST_P(BackendModes, OperationsBeforeInitializeAreRefusedByTheBackEnd) {
  ir::Session session(config());
  ir::Configure configure;
  configure.header = session.make_command_header();
  configure.execution_policy = valid_policy();
  // Here the refusal is an exception and the session ends up failed, unlike the refusals that come
  // back as a reply status and leave the session usable.
  EXPECT_EQ(thrown_text([&] { session.round_trip(operation(configure), {}); }),
            "Selected renderer requires IR initialization");
  EXPECT_TRUE(session.has_failed());
}

TEST_P(BackendModes, InitializeAnswersTheRuntimeSnapshotOnceAndThenFour) {
  ir::Session session(config());
  const ir::Reply first = initialized(session);
  const auto* snapshot = std::get_if<ir::RuntimeSnapshot>(&first.result);
  // get_if yields null when the reply holds another alternative, so the fatal assertion has to
  // stand before the first dereference.
  ASSERT_NE(snapshot, nullptr);
  EXPECT_EQ(snapshot->targets.color.session, session.identity_domain().session);
  EXPECT_EQ(snapshot->color_description.width, 64u);
  EXPECT_EQ(snapshot->color_description.height, 48u);
  EXPECT_EQ(snapshot->color_description.format, ir::ImageFormat::A8R8G8B8);

  // The command is well formed and has a fresh header; it is refused only because the session is
  // already initialized. The refusal is an ordinary reply, so the session goes on.
  const ir::Reply second = session.round_trip(operation(initialize(session.make_command_header())), {});
  EXPECT_EQ(second.status, ir::kReplyRefusedCommand);
  EXPECT_FALSE(session.has_failed());
}

TEST_P(BackendModes, UnexecutedAlternativesAnswerThreeAndChangeNothing) {
  ir::Session session(config());
  initialized(session);
  // Only the header is filled in. The back end does not execute this kind of operation or Query,
  // and answers both with a refusal status instead of an exception.
  ir::WriteBuffer write;
  write.header = session.make_command_header();
  EXPECT_EQ(session.round_trip(operation(write), {}).status, ir::kReplyBackendRefusal);
  ir::Query query;
  query.header = session.make_command_header();
  EXPECT_EQ(session.round_trip(operation(query), {}).status, ir::kReplyBackendRefusal);
  EXPECT_FALSE(session.has_failed());
}

TEST_P(BackendModes, BuffersAreCreatedInspectedAndRefusedAtFourGibibytes) {
  ir::Session session(config());
  initialized(session);

  ir::CreateBuffer huge;
  huge.header = session.make_command_header();
  huge.resource = session.allocate_identity(static_cast<std::uint8_t>(ir::ResourceKind::Buffer));
  // 2^32 is 4,294,967,296, one more than a 32-bit size can hold. The cast must come before the
  // shift, since shifting a 32-bit 1 by 32 is undefined.
  huge.byte_size = std::uint64_t{1} << 32;
  // The lease is a named local so that it outlives the round trip; an operation that creates a
  // resource is sent together with that resource's lease.
  auto huge_lease = make_resource_lease(huge.resource);
  const std::shared_ptr<ResourceLease> huge_retained[] = {huge_lease};
  EXPECT_EQ(session.round_trip(operation(huge), huge_retained).status, ir::kReplyBackendRefusal);

  const std::uint8_t bytes[] = {1, 2, 3, 4, 5};
  ir::CreateBuffer create;
  create.header = session.make_command_header();
  create.resource = session.allocate_identity(static_cast<std::uint8_t>(ir::ResourceKind::Buffer));
  create.byte_size = 256;
  // Points into the local array, which must therefore live until the round trip returns. Only 5 of
  // the 256 bytes get initial data, yet the reported extent is the full 256.
  create.initial_data = bytes;
  create.initial_bytes = sizeof(bytes);
  auto lease = make_resource_lease(create.resource);
  const std::shared_ptr<ResourceLease> retained[] = {lease};
  const ir::Reply created = session.round_trip(operation(create), retained);
  ASSERT_EQ(created.status, ir::kReplySuccess);
  const auto* info = std::get_if<ir::ResourceInfo>(&created.result);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->byte_extent, 256u);
  EXPECT_EQ(info->resource.identity, create.resource.identity);

  ir::Inspect inspect;
  inspect.header = session.make_command_header();
  inspect.inspection = ir::kInspectResource;
  inspect.resource = create.resource;
  // The inspection sends the same lease along again and must report the same extent as the
  // creation did.
  const ir::Reply inspected = session.round_trip(operation(inspect), retained);
  ASSERT_NE(std::get_if<ir::ResourceInfo>(&inspected.result), nullptr);
  EXPECT_EQ(std::get<ir::ResourceInfo>(inspected.result).byte_extent, 256u);
}

TEST_P(BackendModes, InspectionsAnswerCapabilitiesMemoryAndRuntime) {
  ir::Session session(config());
  initialized(session);
  ir::Inspect inspect;
  inspect.header = session.make_command_header();
  inspect.inspection = ir::kInspectCapabilities;
  const ir::Reply capabilities = session.round_trip(operation(inspect), {});
  const auto* answer = std::get_if<ir::Capabilities>(&capabilities.result);
  ASSERT_NE(answer, nullptr);
  // The ImageFormat value is the bit index in format_bits, so each check shifts 1 by the enum
  // value.
  EXPECT_NE(answer->format_bits & (1u << static_cast<unsigned>(ir::ImageFormat::A8R8G8B8)), 0u);
  EXPECT_NE(answer->format_bits & (1u << static_cast<unsigned>(ir::ImageFormat::Dxt1)), 0u);
  EXPECT_NE(answer->sample_bits & 1u, 0u);
  EXPECT_GE(answer->max_image_extent, 4096u);
  // The upper 16 bits hold a value of their own above the single-bit features, and it must not be
  // zero.
  EXPECT_GT(answer->feature_bits >> 16, 0u);

  // The record is reused for the next question, but every command gets a header of its own from
  // the session.
  inspect.header = session.make_command_header();
  inspect.inspection = ir::kInspectMemory;
  const ir::Reply memory = session.round_trip(operation(inspect), {});
  // Only the kind of answer is checked, because memory figures depend on the machine.
  ASSERT_NE(std::get_if<ir::MemoryValue>(&memory.result), nullptr);

  inspect.header = session.make_command_header();
  inspect.inspection = ir::kInspectRuntime;
  const ir::Reply runtime = session.round_trip(operation(inspect), {});
  EXPECT_NE(std::get_if<ir::RuntimeSnapshot>(&runtime.result), nullptr);
}

TEST_P(BackendModes, SampleBindingsRunOnTheNativeExecutor) {
  ir::Session session(config());
  initialized(session);
  ir::BindSamples bind;
  bind.header = session.make_command_header();
  // Mask 1 selects slot 0 alone. That slot asks for the missing-image fallback, so the binding can
  // succeed without any image having been created.
  bind.slot_mask = 1;
  bind.samples[0].missing_image_fallback = 1;
  EXPECT_EQ(session.round_trip(operation(bind), {}).status, ir::kReplySuccess);
  EXPECT_FALSE(session.has_failed());
}

TEST_P(BackendModes, ACloseOperationClosesTheBackEndAndTheContextRefusesAnother) {
  ir::Session session(config());
  initialized(session);
  ir::Close close;
  close.header = session.make_command_header();
  EXPECT_EQ(session.round_trip(operation(close), {}).status, ir::kReplySuccess);
  // A second close does reach a refusal, and the text comes from the context. The back end has
  // different wording for the same state, so the test also shows which layer answered.
  close.header = session.make_command_header();
  EXPECT_EQ(thrown_text([&] { session.round_trip(operation(close), {}); }), "IR context is closed");
}

// Direct calls: the back end without the IR's validation in front of it.
class VulkanBackendTest : public vk::testing::RendererFixture {
 protected:
  static constexpr std::uint64_t kSession = 77;

  void SetUp() override { log_at(3, "AllowCpuDevice=1\r\n"); }

  // Fills in by hand what a session would supply. The epoch stays 1 even for the operations the
  // reset test sends after the back end has moved to epoch 2.
  ir::CommandHeader header() const {
    ir::CommandHeader h;
    h.abi_version = ir::kIrAbiVersion;
    h.session = kSession;
    h.device_epoch = 1;
    return h;
  }
  // Passes the leases on as pointer and count, with an empty span as the default. There is no
  // session in between, so an exception from execute reaches the caller directly.
  ir::Reply run(Operation op, std::span<const std::shared_ptr<ResourceLease>> retained = {}) {
    ir::Reply reply;
    backend->execute(op, retained.data(), retained.size(), reply);
    return reply;
  }

  // gtest builds a new fixture for each test, so no test sees a back end that another one closed
  // or reset.
  std::unique_ptr<VulkanBackend> backend = std::make_unique<VulkanBackend>(std::make_shared<BackendHost>());
};

TEST_F(VulkanBackendTest, CloseTwiceDoesNothingTheSecondTimeAndRefusesLaterOperations) {
  run(operation(initialize(header())));
  backend->close();
  EXPECT_TRUE(backend->closed());
  // The second close must return quietly; only an operation sent afterwards throws.
  backend->close();
  EXPECT_EQ(thrown_text([&] { run(operation(initialize(header()))); }), "IR Vulkan backend is closed");
}

// The expected replies are written as plain numbers, so a renumbering of the reply constants would
// show up here.
TEST(PresentReplyStatus, PresenterStatusesMapToTheirReplies) {
  const struct {
    PresentStatus status;
    std::uint8_t reply;
  } cases[] = {
      {PresentStatus::Presented, 0}, {PresentStatus::Retry, 2},      {PresentStatus::Rebuild, 7},
      {PresentStatus::SurfaceLost, 8}, {PresentStatus::DeviceLost, 6}, {PresentStatus::Failed, 10},
  };
  for (const auto& entry : cases) EXPECT_EQ(present_reply_status(entry.status), entry.reply);
}

TEST_F(VulkanBackendTest, The129thLiveAttachmentOverflowsTheTrackingList) {
  ir::Initialize init = initialize(header());
  // The quota must lie above the 128 entries that can be tracked. With a limit of 128 the quota
  // itself would be exhausted first and the overflow would not be reached.
  init.execution_policy.attachment_budget_count = 129;
  run(operation(init));
  EXPECT_EQ(backend->budget().charge_limit.load(), 129u);

  std::vector<std::shared_ptr<ResourceLease>> leases;
  for (std::uint64_t id = 1; id <= 129; ++id) {
    ir::CreateImage create;
    create.header = header();
    create.resource = {kSession, id, 1, 1, ir::ResourceKind::Image};
    create.description.width = 4;
    create.description.height = 4;
    // This usage makes the image an attachment, so each creation adds a live charge to the budget.
    create.description.usage = ir::kImageUsageColorAttachment;
    // Keeps all leases until the end, so that none of the earlier images can be retired and free
    // its place before the 129th arrives.
    leases.push_back(make_resource_lease(create.resource));
    const std::shared_ptr<ResourceLease> retained[] = {leases.back()};
    if (id < 129) {
      EXPECT_EQ(run(operation(create), retained).status, ir::kReplySuccess) << id;
    } else {
      EXPECT_EQ(thrown_text([&] { run(operation(create), retained); }), "IR attachment quota tracking overflow");
    }
  }
  // The failed creation left no charge behind: 128 images were admitted and 128 charges are live.
  EXPECT_EQ(backend->budget().live_charges.load(), 128u);
}

TEST_F(VulkanBackendTest, AdvancingAVersionRefusesAForeignSession) {
  run(operation(initialize(header())));
  NativeResourceRecord record;
  record.description.resource = {kSession, 3, 1, 1, ir::ResourceKind::Buffer};
  record.retained = true;
  // Publishes a copy, because the record is used again below as the working state for the advance.
  backend->resources().publish_native_resource(NativeResourceRecord(record));
  EXPECT_EQ(thrown_text([&] {
              // Identity, generation and kind match and the version goes from 1 to 2, so the
              // session number is the only reason to refuse.
              backend->advance_resource_version(record, {kSession + 1, 3, 1, 2, ir::ResourceKind::Buffer}, {}, false);
            }),
            "Write successor belongs to another session");
}

TEST_F(VulkanBackendTest, ObservationNeedsAResidentBufferAndCarriesTheBudget) {
  run(operation(initialize(header())));
  // An empty identity asks for no resource: the snapshot then carries the budget but marks the
  // resource part as absent.
  const auto plain = backend->observe_resource({});
  EXPECT_EQ(plain->budget_present, 1);
  EXPECT_EQ(plain->budget.charge_limit, 128u);
  EXPECT_EQ(plain->resource_present, 0);

  NativeResourceRecord record;
  // The entry exists but is an image without a buffer, so being published is not enough to be
  // observed.
  record.description.resource = {kSession, 3, 1, 1, ir::ResourceKind::Image};
  record.retained = true;
  backend->resources().publish_native_resource(std::move(record));
  EXPECT_EQ(thrown_text([&] { backend->observe_resource({kSession, 3, 1, 1, ir::ResourceKind::Image}); }),
            "Resource observation requires a resident native buffer");
}

TEST_F(VulkanBackendTest, ResetRefusesForeignHostsAndDepthFormatThreeThenResizes) {
  run(operation(initialize(header())));
  ir::Reset reset;
  reset.header = header();
  reset.next_device_epoch = 2;
  reset.width = 32;
  reset.height = 16;
  reset.depth_format = 3;
  EXPECT_EQ(run(operation(reset)).status, ir::kReplyBackendRefusal);
  // Byte 2 is accepted, as the successful reset below shows, so the second refusal is due to the
  // presentation surface alone.
  reset.depth_format = 2;
  reset.has_presentation = 1;
  reset.presentation.host_surface = {kSession, 4, 1};
  EXPECT_EQ(run(operation(reset)).status, ir::kReplyBackendRefusal);
  // Neither refusal may have touched the device state: the epoch is still 1 although both records
  // asked for 2.
  EXPECT_EQ(backend->observe_resource({})->device_epoch, 1u);

  // The same record without the presentation part goes through, which changes size, depth format
  // and epoch together.
  reset.has_presentation = 0;
  const ir::Reply reply = run(operation(reset));
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const auto& snapshot = std::get<ir::RuntimeSnapshot>(reply.result);
  EXPECT_EQ(snapshot.color_description.width, 32u);
  EXPECT_EQ(snapshot.depth_description.format, ir::ImageFormat::D24S8);
  EXPECT_EQ(backend->observe_resource({})->device_epoch, 2u);

  // Only byte 3 is refused: 0 has no depth, 1 is D16, any other D24S8.
  const struct {
    std::uint8_t byte;
    ir::ImageFormat depth;
  } depths[] = {{1, ir::ImageFormat::D16}, {4, ir::ImageFormat::D24S8}, {0xFF, ir::ImageFormat::D24S8}};
  // Each pass is a full reset with the same size and next epoch; only the depth byte varies.
  for (const auto& c : depths) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    reset.depth_format = c.byte;
    const ir::Reply answer = run(operation(reset));
    ASSERT_EQ(answer.status, ir::kReplySuccess) << log();
    EXPECT_EQ(std::get<ir::RuntimeSnapshot>(answer.result).depth_description.format, c.depth);
  }
  reset.depth_format = 0;
  const ir::Reply without = run(operation(reset));
  ASSERT_EQ(without.status, ir::kReplySuccess) << log();
  // Without depth there is no image to describe, so the test looks for an empty target reference
  // instead of a format.
  EXPECT_TRUE(ir::is_empty(std::get<ir::RuntimeSnapshot>(without.result).targets.depth_stencil));
}

// A format the capabilities name must be one create_texture accepts, and
// the line bit says what the renderer's line rasterization can do.
TEST_F(VulkanBackendTest, CapabilitiesAdvertiseWhatTheRendererAdmits) {
  run(operation(initialize(header())));
  vk::PrimitiveRenderer& renderer = backend->renderer();
  // Sends a new inspection on each call, so the second use below sees a change made after the
  // first answer.
  const auto capabilities = [&] {
    ir::Inspect inspect;
    inspect.header = header();
    inspect.inspection = ir::kInspectCapabilities;
    return std::get<ir::Capabilities>(run(operation(inspect)).result);
  };
  const ir::Capabilities answer = capabilities();
  // The table index doubles as the bit position. The Dxt1 checks below use the enum value for the
  // same bits, so the table order has to match ImageFormat.
  for (std::size_t code = 0; code < std::size(vk::kVulkanTextureFormats); ++code) {
    SCOPED_TRACE(vk::kVulkanTextureFormats[code].name);
    EXPECT_EQ((answer.format_bits >> code) & 1u,
              renderer.format_supported(vk::kVulkanTextureFormats[code].d3d_format) ? 1u : 0u);
  }
  const auto dxt1 = 1u << static_cast<unsigned>(ir::ImageFormat::Dxt1);
  EXPECT_NE(answer.format_bits & dxt1, 0u) << "lavapipe filters BC1";
  // Fatal, because the next line expects the line bit to be 1 and would say nothing useful on a
  // device without such lines.
  ASSERT_TRUE(renderer.bresenham_lines()) << "lavapipe rasterizes Bresenham lines";
  EXPECT_EQ((answer.feature_bits >> 2) & 1u, 1u);
  EXPECT_EQ((answer.feature_bits >> 1) & 1u, renderer.precise_occlusion() ? 1u : 0u);

  // Withdraws the format in the renderer only. The advertised bit must follow, which shows that
  // the answer is worked out per inspection and not fixed at Initialize.
  vk::PrimitiveRendererTestAccess::set_format_support(renderer, vk::kD3dFormatDxt1, false);
  EXPECT_EQ(capabilities().format_bits & dxt1, 0u) << "refused by the renderer, so not advertised";
}

// The renderer's GPU spans follow the Vulkan module, nothing else.
TEST_F(VulkanBackendTest, ConfigureProfilingCarriesTheVulkanSwitchToTheRenderer) {
  run(operation(initialize(header())));
  Profiler profiler;
  ProfilerOptions options;
  options.modules[static_cast<std::size_t>(ProfilerModule::Vulkan)] = kProfilingOn;
  start_profiler_session(profiler, L"", options);
  // Called again after each profiler session starts, since this call is what hands the current
  // switch to the renderer.
  backend->configure_profiling(&profiler);
  EXPECT_EQ(backend->renderer().profiler(), &profiler);

  options.modules[static_cast<std::size_t>(ProfilerModule::Vulkan)] = kProfilingOff;
  // Turns another option on while the Vulkan module is off, to show that it does not bring the
  // renderer's spans back.
  options.pipeline = 1;
  start_profiler_session(profiler, L"", options);
  backend->configure_profiling(&profiler);
  EXPECT_EQ(backend->renderer().profiler(), nullptr);
  // Null has to be accepted too. The profiler is a local that is destroyed before the fixture's
  // back end, so the renderer must not be left pointing at it.
  backend->configure_profiling(nullptr);
  EXPECT_EQ(backend->renderer().profiler(), nullptr);
}

// The overlay byte of Configure: the detailed overlay measures the owner
// thread the host names; without one, the compact diagnostics follow it.
TEST_F(VulkanBackendTest, ConfigureSwitchesTheOverlayForTheHostsOwnerThread) {
  // Replaces the fixture's back end with one whose host the test keeps, so that the configuration
  // can be changed between operations.
  auto host = std::make_shared<BackendHost>();
  backend = std::make_unique<VulkanBackend>(host);
  run(operation(initialize(header())));
  const std::uint32_t thread = GetCurrentThreadId();
  const struct Case {
    std::uint32_t owner;
    std::uint8_t overlay;
    bool diagnostics;
    // The space that ends the second expected text closes the number: without it, thread id 12
    // would also match a line for 123.
    std::string line;
  } cases[] = {
      {0, 1, true, "framebuffer diagnostics: enabled=1"},
      {thread, 1, true, "Vulkan performance overlay: enabled=1 main_thread_id=" + std::to_string(thread) + " "},
      {thread, 0, false, "framebuffer diagnostics: enabled=0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    BackendHostConfiguration configuration;
    configuration.owner_thread = c.owner;
    // Has to precede Configure, which takes the owner thread from the host while it handles the
    // overlay byte.
    host->set_configuration(std::move(configuration));
    // Earlier cases have already written to the log, so the check is for exactly one additional
    // line, not for a total.
    const size_t before = vk::testing::count_lines(log(), c.line);
    ir::Configure configure;
    configure.header = header();
    configure.execution_policy = valid_policy();
    configure.execution_policy.ao_debug = c.overlay;
    run(operation(configure));
    EXPECT_EQ(backend->renderer().framebuffer_diagnostics(), c.diagnostics);
    EXPECT_EQ(vk::testing::count_lines(log(), c.line), before + 1) << log();
  }
}

TEST_F(VulkanBackendTest, InitializeAndConfigureCopyTheAmbientOcclusionSettings) {
  ir::Initialize init = initialize(header());
  init.execution_policy.ao_enabled = 1;
  init.execution_policy.ao_temporal = 1;
  init.execution_policy.ao_setting_words[0] = 0;
  init.execution_policy.ao_setting_words[1] = 0x0001;  // fogged composition on, variance clamp off
  init.execution_policy.ao_quality = 3;
  init.execution_policy.ao_radius = 1.5f;
  run(operation(init));
  // A reference into the renderer, not a copy: after the Configure below the same name shows the
  // new values.
  const vk::GtaoSettings& copied = backend->renderer().gtao_settings();
  EXPECT_EQ(copied.enabled, 1);
  EXPECT_EQ(copied.temporal, 1);
  EXPECT_EQ(copied.authored_normals, 0u);
  EXPECT_EQ(copied.allow_fogged_composition, 1);
  EXPECT_EQ(copied.temporal_variance_clamp, 0);
  EXPECT_EQ(copied.quality, 3u);
  EXPECT_EQ(copied.radius, 1.5f);
  EXPECT_NE(log().find("temporal=1"), std::string::npos) << "the session announces the temporal setting";

  // A later Configure replaces the copy; the forced-off switch wins over enabled.
  ir::Configure configure;
  configure.header = header();
  // Carries over ao_enabled = 1, so the 0 expected afterwards can come only from the forced-off
  // switch.
  configure.execution_policy = init.execution_policy;
  configure.execution_policy.ao_forced_off = 1;
  // The low byte of this word controls fogged composition and the next byte the variance clamp.
  // 0x0100 therefore reverses the earlier 0x0001: composition off, clamp on.
  configure.execution_policy.ao_setting_words[1] = 0x0100;
  configure.execution_policy.ao_view = 5;
  run(operation(configure));
  EXPECT_EQ(copied.enabled, 0);
  EXPECT_EQ(copied.allow_fogged_composition, 0);
  EXPECT_EQ(copied.temporal_variance_clamp, 1);
  EXPECT_EQ(copied.view, 5u);
}

TEST_F(VulkanBackendTest, RecordingActionsBeginSubmitAndRetire) {
  run(operation(initialize(header())));
  ir::Recording recording;
  recording.header = header();
  // The default action opens a recording, and action 1 submits it; the snapshot in each reply
  // shows the state after the action.
  EXPECT_EQ(std::get<ir::RuntimeSnapshot>(run(operation(recording)).result).recording, 1);
  recording.action = 1;
  EXPECT_EQ(std::get<ir::RuntimeSnapshot>(run(operation(recording)).result).recording, 0);
  // Initialize has already published entries, so the test compares with this count and not with
  // zero.
  const std::size_t published_targets = backend->resources().entry_count();  // the backbuffer images
  NativeResourceRecord orphan;
  orphan.description.resource = {kSession, 5, 1, 1, ir::ResourceKind::Image};
  orphan.retained = true;
  auto owner = std::make_shared<vk::ImageResource>();
  orphan.image_owner = owner;
  backend->resources().publish_native_resource(std::move(orphan));
  // Drops the last strong reference before action 3 runs. The retained entry then has no living
  // image owner and can be retired.
  owner.reset();
  recording.action = 3;
  run(operation(recording));
  EXPECT_EQ(backend->resources().entry_count(), published_targets);
}

TEST_F(VulkanBackendTest, BusyBuffersAreReplacedUnlessWrittenInPlace) {
  run(operation(initialize(header())));
  // Collects the lease of every revision and is passed whole to each operation, so no revision
  // loses its lease during the test.
  std::vector<std::shared_ptr<ResourceLease>> leases;
  NativeResourceIdentity current{kSession, 9, 1, 1, ir::ResourceKind::Buffer};
  const std::uint8_t initial[] = {1, 2, 3, 4, 5, 6, 7, 8};
  ir::CreateBuffer create;
  create.header = header();
  create.resource = current;
  create.byte_size = 8;
  create.initial_data = initial;
  create.initial_bytes = 8;
  leases.push_back(make_resource_lease(current));
  ASSERT_EQ(run(operation(create), leases).status, ir::kReplySuccess);

  // Returns whether the write went to a new buffer.
  const auto write = [&](std::uint8_t policy, bool busy, std::uint8_t value) {
    // Holding the old buffer keeps its address from being reused, which makes the pointer
    // comparison at the end reliable.
    const auto before = backend->resources().resident_buffer(current);
    // An extra storage lease marks the buffer as busy. It is released when the lambda returns, so
    // each call decides anew whether the buffer is in use.
    NativeStorageLease held;
    if (busy) held = backend->resources().resident_storage_lease(current);
    ir::UploadBuffer upload;
    upload.header = header();
    upload.resource = current;
    // One byte at index 2 is written. The other seven show whether old contents were carried over.
    upload.offset = 2;
    upload.data = &value;
    upload.byte_count = 1;
    upload.write_policy = policy;
    upload.resource_next = current;
    ++upload.resource_next.version;
    leases.push_back(make_resource_lease(upload.resource_next));
    EXPECT_EQ(run(operation(upload), leases).status, ir::kReplySuccess);
    // The upload supersedes the previous revision, so the buffer has to be looked up under the new
    // identity.
    current = upload.resource_next;
    const auto after = backend->resources().resident_buffer(current);
    EXPECT_EQ(static_cast<const std::uint8_t*>(after->mapped)[2], value);
    return before != after;
  };
  // An idle buffer is written in place under policies 0 and 1, and policy 2 does so even when it
  // is busy. Only busy buffers under policy 0 or 1 are replaced.
  EXPECT_FALSE(write(0, false, 20));
  EXPECT_FALSE(write(1, false, 21));
  EXPECT_FALSE(write(2, true, 22));
  EXPECT_TRUE(write(0, true, 23));
  const auto* kept = static_cast<const std::uint8_t*>(backend->resources().resident_buffer(current)->mapped);
  EXPECT_EQ(kept[7], 8) << "policy 0 keeps the old contents";
  EXPECT_TRUE(write(1, true, 24));

  // The writes are counted and reach the diagnostics snapshot with the
  // renderer's other counter groups: two replacements (one of policy 0,
  // which carried the 8 old bytes), one policy-2 write and one discard
  // that needed no replacement.
  const vk::RendererCounters counters = backend->observe_resource({})->counters;
  EXPECT_EQ(counters.uploads.present, 1);
  EXPECT_EQ(counters.uploads.buffer_replacements, 2u);
  EXPECT_EQ(counters.uploads.in_place_writes, 1u);
  EXPECT_EQ(counters.uploads.in_place_discards, 1u);
  // Only the policy 0 replacement copies the 8 old bytes; had the discard under policy 1 copied
  // them too, this would be 16.
  EXPECT_EQ(counters.uploads.preserved_bytes, 8u);
  EXPECT_EQ(counters.pipelines.present, 1);
  EXPECT_EQ(counters.completion.present, 1);
  EXPECT_EQ(counters.staging.present, 1);
}

TEST(ImageOperationChecks, RangesRegionsAndRevisions) {
  // Arguments are offset, count and size, and the count is returned. An empty range exactly at the
  // end is valid, but offset 17 of 16 is refused even with no bytes.
  EXPECT_EQ(check_byte_range(0, 16, 16), 16u);
  EXPECT_EQ(check_byte_range(16, 0, 16), 0u);
  EXPECT_THROW(check_byte_range(17, 0, 16), std::invalid_argument);
  EXPECT_THROW(check_byte_range(8, 9, 16), std::invalid_argument);
  // 1 + (2^64 - 1) wraps to 0, so adding offset and count before comparing would wrongly accept
  // this range.
  EXPECT_THROW(check_byte_range(1, ~std::uint64_t{0}, 16), std::invalid_argument);

  auto image = std::make_shared<vk::ImageResource>();
  image->description.width = 8;
  image->description.height = 4;
  // Level 0 is 8 by 4 and level 1 is 4 by 2. The full level 1 fits, while moving it to x = 1 ends
  // at 5 and is refused.
  image->mip_levels = 2;
  EXPECT_NO_THROW(check_image_region({image, 1, 0}, 0, 0, 4, 2));
  EXPECT_THROW(check_image_region({image, 1, 0}, 1, 0, 4, 2), std::invalid_argument);
  EXPECT_THROW(check_image_region({image, 2, 0}, 0, 0, 1, 1), std::invalid_argument);
  EXPECT_THROW(check_image_region({image, 0, 1}, 0, 0, 1, 1), std::invalid_argument);
  // An empty region still needs a start inside the level: x = 9 lies beyond the width of 8.
  EXPECT_THROW(check_image_region({image, 0, 0}, 9, 0, 0, 0), std::invalid_argument);

  const NativeResourceIdentity current{3, 4, 1, 6, ir::ResourceKind::Image};
  // With an empty request the version simply goes from 6 to 7. A request that names a successor is
  // used instead, here with generation 2.
  EXPECT_EQ(next_resource_revision(current, {}).version, 7u);
  const NativeResourceIdentity requested{3, 4, 2, 1, ir::ResourceKind::Image};
  EXPECT_EQ(next_resource_revision(current, requested).generation, 2u);
  NativeResourceIdentity spent = current;
  spent.version = ~std::uint64_t{0};
  // The version is already at the 64-bit maximum; one more would wrap to 0 and look older than its
  // predecessor.
  EXPECT_THROW(next_resource_revision(spent, {}), std::overflow_error);
}

TEST(AttachmentBudget, ArithmeticSaturatesInsteadOfWrapping) {
  AttachmentBudget::State state;
  state.byte_limit = 1000;
  state.charge_limit = 2;
  // Zero bytes are refused, 1000 fits the limit exactly and 1001 is one too many. No charge is
  // live, so the count limit plays no part.
  EXPECT_FALSE(budget_admits(state, 0));
  EXPECT_FALSE(budget_admits(state, 1001));
  EXPECT_TRUE(budget_admits(state, 1000));
  state.charged_bytes = 1200;  // above the limit after a lowered Configure
  EXPECT_FALSE(budget_admits(state, 1));

  AttachmentBudgetSnapshot snapshot;
  snapshot.byte_limit = 1000;
  snapshot.charge_limit = 2;
  snapshot.live_charges = 1;
  snapshot.charged_bytes = 100;
  // More reclaimable than charged (an image without a live charge) must not
  // wrap into a huge remainder.
  EXPECT_FALSE(pressure_retirement_could_admit(snapshot, 0, 0, 10));
  // Retiring 500 of 100 charged bytes is held at 0 left, and 3 of 1 charges likewise, so 900 fits
  // under 1000.
  EXPECT_TRUE(pressure_retirement_could_admit(snapshot, 3, 500, 900));
  snapshot.live_charges = 5;
  // Five charges minus one leaves 4, still above the limit of 2, so the count alone refuses a
  // request of 10 bytes.
  EXPECT_FALSE(pressure_retirement_could_admit(snapshot, 1, 0, 10));
  snapshot.live_charges = 2;
  snapshot.charged_bytes = 990;
  // The count would now do, with 2 - 1 = 1 left, but the bytes do not: 990 - 10 + 100 = 1080
  // exceeds 1000.
  EXPECT_FALSE(pressure_retirement_could_admit(snapshot, 1, 10, 100));
}

TEST(AttachmentBudget, ChargesCountAndRaiseThePeaks) {
  auto state = std::make_shared<AttachmentBudget::State>();
  {
    // The charges live only inside the inner braces. Their destructors give back the 150 bytes and
    // both counts before the snapshot is taken.
    AttachmentBudget::Charge a(state, 100);
    AttachmentBudget::Charge b(state, 50);
    EXPECT_EQ(state->charged_bytes.load(), 150u);
    EXPECT_EQ(state->live_charges.load(), 2u);
  }
  const AttachmentBudgetSnapshot snapshot = budget_snapshot(*state);
  EXPECT_EQ(snapshot.charged_bytes, 0u);
  // Peaks keep the highest level reached, 100 + 50 = 150 bytes and 2 charges, while the current
  // figures return to zero.
  EXPECT_EQ(snapshot.peak_bytes, 150u);
  EXPECT_EQ(snapshot.peak_charges, 2u);
  EXPECT_EQ(snapshot.charges_made, 2u);
  EXPECT_EQ(snapshot.charges_released, 2u);
}

}  // namespace
}  // namespace vorla::execution
