// Shadow receivers on a back end on lavapipe with native receivers on: the
// begin with its admission and restorations, the actions on a begun
// receiver, the draw capture check and the receiver diagnostics. The sun
// code's receiver surface is the scripted one, whose outputs are real
// images of the renderer.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "runtime/effects/sun/native_receiver_surface.h"
#include "tests/effects/executor/effect_executor_fixture.h"

namespace vorla::execution {
namespace {

using testing::EffectExecutorFixture;
using testing::Renderer;
using testing::operation;
using testing::thrown_text;

// The identities of the colour and depth images that SetUp creates and binds. Images made later by
// the tests take other numbers, such as 720, 730 and 750, so they never replace these two.
constexpr std::uint64_t kColor = 700;
constexpr std::uint64_t kDepth = 701;
// The serial and key travel with each command built here and come back in a reply's
// context_values: the key in slot 2, the serial in slot 3. They differ from each other so that a
// swap would show.
constexpr std::uint64_t kSerial = 0x5E;
constexpr std::uint64_t kKey = 0x4B;
// The formats of the two receiver outputs. SetUp pairs the first with 8 bytes a pixel and the
// second with 4; the row pitches and byte counts expected by the diagnostics tests follow from
// that pairing.
constexpr std::int32_t kNormalFormat = 97;
constexpr std::int32_t kAuxiliaryFormat = 64;

// Binds a colour and a depth target as a game would, gives the scripted sun two filled output
// images, and builds the commands, cameras and draws that the tests then alter one field at a
// time.
class EffectReceiverTest : public EffectExecutorFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp, so the renderer already has native receivers on when the rest of
    // the fixture is built.
    backend->renderer().set_native_receiver_enabled(true);
    EffectExecutorFixture::SetUp();
    // A failed ASSERT in the base SetUp only returns from that function, so without this check the
    // lines below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    color = image(kColor, ir::ImageFormat::A8R8G8B8, ir::kImageUsageColorAttachment);
    depth = image(kDepth, ir::ImageFormat::D24S8, ir::kImageUsageDepthAttachment);
    bind(color, depth);
    sun->normal_image = output_image(kNormalFormat, 8);
    sun->auxiliary_image = output_image(kAuxiliaryFormat, 4);
  }

  // Creates a square image of the target size and answers its reference. The caller picks an
  // identity not yet in use. The cast is needed because the bitwise or of two small integers
  // yields an int.
  ir::ResourceRef image(std::uint64_t id, ir::ImageFormat format, std::uint8_t usage) {
    ir::CreateImage created;
    created.resource = {kSession, id, 1, 1, ir::ResourceKind::Image};
    created.description.width = created.description.height = testing::kTargetSize;
    created.description.format = format;
    created.description.usage = static_cast<std::uint8_t>(kDefaultSemanticUsage | usage);
    EXPECT_EQ(create(created).status, ir::kReplySuccess) << log();
    return created.resource;
  }

  // Goes through the executor as an ordinary bind operation, so the renderer's current binding
  // afterwards is a plain game binding without receiver outputs.
  void bind(const ir::ResourceRef& color_target, const ir::ResourceRef& depth_target) {
    ir::BindTargets targets;
    targets.header = header();
    targets.targets.color = color_target;
    targets.targets.depth_stencil = depth_target;
    ASSERT_EQ(run(operation(targets)).status, ir::kReplySuccess) << log();
  }

  // A receiver output of the target's size, filled with bytes 0, 1, 2 ...
  std::shared_ptr<vk::ImageResource> output_image(std::int32_t format, std::uint32_t unit) {
    // Made directly on the renderer, not through a create operation, because the scripted sun
    // hands out renderer images and not IR references. `unit` is the bytes a pixel takes and has
    // to agree with `format`, as the row pitch is computed from it.
    vk::PrimitiveRenderer& renderer = backend->renderer();
    vk::ImageDescription description;
    description.width = description.height = testing::kTargetSize;
    description.format = format;
    description.usage = 0x17;  // transfer source and destination, sampled, colour attachment
    std::shared_ptr<vk::ImageResource> made = renderer.create_image(description, false, nullptr);
    EXPECT_TRUE(made) << log();
    vk::ImagePixels pixels;
    pixels.width = pixels.height = testing::kTargetSize;
    pixels.row_pitch = testing::kTargetSize * unit;
    pixels.bytes.resize(std::size_t{pixels.row_pitch} * pixels.height);
    // Byte i holds i * 7 modulo 256: byte 1 is 7, byte 5 is 35 and byte 2047 is 14329 mod 256 =
    // 249. The diagnostics test compares these same positions, so a change here must be made there
    // too.
    for (std::size_t i = 0; i < pixels.bytes.size(); ++i) pixels.bytes[i] = static_cast<std::uint8_t>(i * 7);
    vk::UploadRegion region;
    region.source = &pixels;
    region.width = region.height = testing::kTargetSize;
    // The upload is recorded into a frame, so recording has to begin first; if it cannot, the &&
    // skips the upload and the expectation fails.
    EXPECT_TRUE(begin_recording(renderer) && renderer.upload_image(made, &region, 1)) << log();
    return made;
  }

  // An identity matrix with a viewport that covers the target exactly, starting at 0, 0. Moving
  // the origin by a single pixel already puts it past the edge, which one of the refused begins
  // relies on.
  static ir::EffectCamera projected_camera() {
    ir::EffectCamera camera;
    camera.matrix = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    camera.viewport[2] = camera.viewport[3] = static_cast<float>(testing::kTargetSize);
    camera.kind = 2;
    return camera;
  }

  // Builds a begin that is admitted as it stands; the refusal tests spoil one field of it. It
  // reads the `color` and `depth` members at the time of the call, so a test can assign a new
  // target first.
  ir::ReceiverCommand begin() const {
    ir::ReceiverCommand command;
    command.action = ir::kReceiverBegin;
    command.color_target = color;
    command.depth_target = depth;
    command.camera.camera = projected_camera();
    command.camera.identity = 9;
    // The matrix is sent twice, alone and inside the camera, and both copies are kept equal here.
    command.matrix = command.camera.camera.matrix;
    command.provenance_serial = kSerial;
    command.provenance_key = kKey;
    return command;
  }

  // Builds a command for a receiver that has already begun. With the default all-zero token it
  // addresses whichever receiver is current; with a token from begun() it addresses that one. The
  // identity, serial and key are those of begin().
  static ir::ReceiverCommand action(std::uint8_t which, const ir::EffectContextToken& token = {}) {
    ir::ReceiverCommand command;
    command.action = which;
    command.context = token;
    command.camera.identity = 9;
    command.camera.camera.viewport[2] = command.camera.camera.viewport[3] = 1.0f;
    command.provenance_serial = kSerial;
    command.provenance_key = kKey;
    return command;
  }

  // Begins the receiver and answers its token.
  ir::EffectContextToken begun() {
    // Uses EXPECT and not ASSERT because GoogleTest's ASSERT macros return without a value, which
    // a function that answers a token cannot do.
    const ir::Reply reply = effect(begin());
    EXPECT_EQ(reply.status, ir::kReplySuccess) << log();
    return answer(reply).context;
  }

  // Answers an owning pointer, so a test can hold the binding from before an operation and compare
  // it later without the object's address being reused in between.
  std::shared_ptr<vk::AttachmentBinding> binding() { return backend->renderer().current_binding(); }

  // A draw into the receiver's targets carrying `camera`.
  ir::Draw receiver_draw(const ir::EffectCamera& camera) {
    // The draw carries only a pointer to its camera, so the camera is copied into a member that
    // outlives this call. A later call overwrites it, which also changes the payload of a draw
    // built earlier: use one draw at a time.
    draw_camera = camera;
    ir::Draw draw;
    draw.header = header();
    draw.targets.color = color;
    draw.targets.depth_stencil = depth;
    draw.parameters[3].schema = 6;
    draw.parameters[3].payload = reinterpret_cast<const std::uint8_t*>(&draw_camera);
    draw.parameters[3].payload_bytes = sizeof(draw_camera);
    return draw;
  }

  // The source token stays at its default unless the test sets it. The default budget of 16777216
  // pixels is exactly 4096 x 4096, the size of the outputs in the readback limit test.
  ir::ReceiverDiagnostic diagnostic(std::uint8_t which, std::uint8_t readback = 0,
                                    std::uint32_t budget = 16777216) const {
    ir::ReceiverDiagnostic built;
    built.action = which;
    built.readback = readback;
    built.pixel_budget = budget;
    return built;
  }

  ir::ResourceRef color;
  ir::ResourceRef depth;
  // Storage behind the camera payload of the draws; it must stay unchanged until such a draw has
  // been checked or run.
  ir::EffectCamera draw_camera;
};

TEST_F(EffectReceiverTest, ABeginOnASampledDepthTargetMakesTheReceiverCurrent) {
  for (const ir::ImageFormat format : {ir::ImageFormat::D24S8, ir::ImageFormat::D16}) {
    SCOPED_TRACE(static_cast<int>(format));
    // Adding the format's value gives each round an identity of its own. The new target is never
    // bound by an operation, so the later check of the current depth image shows that the begin
    // itself selected it.
    depth = image(kDepth + 10 + static_cast<std::uint64_t>(format), format, ir::kImageUsageDepthAttachment);
    const ir::Reply reply = effect(begin());
    ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
    const ir::EffectReply& made = answer(reply);
    EXPECT_EQ(made.status, ir::kEffectDone);
    EXPECT_EQ(made.context.kind, ir::kEffectContextReceiver);
    EXPECT_TRUE(ir::is_complete(made.context));
    EXPECT_EQ(made.context_values[0], sun->surface_identity);
    EXPECT_EQ(made.context_values[2], kKey);
    EXPECT_EQ(made.context_values[3], kSerial);
    EXPECT_EQ(made.receiver_match, 1u);

    // The scope was opened for the depth target, with the serial as the
    // receiver's identity, and the receiver attachments are current.
    const Renderer::ReceiverRequest& request = sun->scope_requests.back();
    // The identities in the scope request are renderer image ids and not IR identities, so the
    // reference is resolved to its image before comparing.
    const std::shared_ptr<vk::ImageResource> depth_image = backend->resources().resolve_image_owner(depth);
    EXPECT_EQ(request.depth_identity[0], depth_image->id);
    EXPECT_EQ(request.depth_identity[1], depth_image->id);
    EXPECT_EQ(request.receiver_request_id, kKey);
    // The renderer's own session, not the IR session of the executor's tokens.
    EXPECT_EQ(request.session, backend->renderer().session_id());
    EXPECT_EQ(request.width, testing::kTargetSize);
    EXPECT_EQ(request.format, static_cast<std::uint32_t>(depth_image->description.format));
    EXPECT_EQ(sun->scope_identities.back(), kSerial);
    ASSERT_TRUE(binding());
    EXPECT_EQ(binding()->depth.image, depth_image);
    // The geometry attachments tell a receiver binding from a game binding: they are set here and
    // expected to be null again after a refused preparation.
    EXPECT_NE(binding()->geometry, nullptr);

    // The all-zero token now names it.
    const ir::EffectReply& queried = answer(effect(action(ir::kReceiverQuery)));
    EXPECT_EQ(queried.status, ir::kEffectDone);
    EXPECT_EQ(queried.context, made.context);
  }
}

// The renderer's own receiver surface behind the executor: the scope it
// opens compares the request with the renderer's session.
TEST_F(EffectReceiverTest, TheRenderersReceiverSurfaceAcceptsABeginThroughTheExecutor) {
  // If both sessions had the same number, a request filled with the wrong one would still be
  // accepted and this test would prove nothing.
  ASSERT_NE(backend->renderer().session_id(), kSession) << "the sessions must differ to tell them apart";
  // Has to come before the begin. From here on the scripted sun no longer answers, so the surface
  // identity is chosen by the renderer and can only be checked for not being 0.
  executor->replace_sun_operations_for_testing(renderer_sun_operations(backend->renderer()));
  const ir::Reply reply = effect(begin());
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const ir::EffectReply& made = answer(reply);
  EXPECT_EQ(made.status, ir::kEffectDone) << log();
  EXPECT_EQ(made.context.kind, ir::kEffectContextReceiver);
  EXPECT_NE(made.context_values[0], 0u) << "the surface's identity";
  EXPECT_TRUE(backend->renderer().receiver_surface_current());
}

TEST_F(EffectReceiverTest, RefusedBeginsLeaveTheAttachmentsAsTheyWere) {
  const ir::ResourceRef d32 = image(720, ir::ImageFormat::D32, ir::kImageUsageDepthAttachment);
  struct Case {
    const char* name;
    // A plain function pointer, which a lambda converts to only when it captures nothing; that is
    // why the 32-bit depth reference is passed in as an argument.
    void (*change)(ir::ReceiverCommand&, const ir::ResourceRef& d32);
  };
  const Case cases[] = {
      {"a 32-bit float depth target", [](ir::ReceiverCommand& c, const ir::ResourceRef& d) { c.depth_target = d; }},
      {"a viewport past the colour target",
       [](ir::ReceiverCommand& c, const ir::ResourceRef&) { c.camera.camera.viewport[0] = 1.0f; }},
      {"a depth level that is not 0", [](ir::ReceiverCommand& c, const ir::ResourceRef&) { c.depth_level = 1; }},
      {"a colour level the target lacks", [](ir::ReceiverCommand& c, const ir::ResourceRef&) { c.color_level = 1; }},
  };
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    // Comparing pointers shows that the binding is the very same object. Together with the empty
    // scope list it shows that these begins are turned down before any attachment is touched or
    // scope opened.
    const std::shared_ptr<vk::AttachmentBinding> before = binding();
    ir::ReceiverCommand command = begin();
    refused.change(command, d32);
    const ir::Reply reply = effect(command);
    EXPECT_EQ(reply.status, ir::kReplyBackendRefusal) << log();
    EXPECT_EQ(answer(reply).status, ir::kEffectNotPerformed);
    EXPECT_EQ(binding(), before);
    EXPECT_TRUE(sun->scope_requests.empty());
  }
  // Nothing became current.
  EXPECT_EQ(effect_text(action(ir::kReceiverQuery)), "Foreign/stale effect context");
}

// Unlike the refusals on admission, these fail while the receiver is being prepared, so the game's
// targets have to be selected again. The test compares the images and not the binding object,
// since a binding selected anew need not be the same object.
TEST_F(EffectReceiverTest, ARefusedPreparationSelectsTheGameTargetsAgain) {
  struct Case {
    const char* name;
    void (*arrange)(testing::ScriptedSun&);
  };
  const Case cases[] = {
      {"the scope throws", [](testing::ScriptedSun& s) {
         s.scope_outcome = []() -> bool { throw std::runtime_error("scope broke"); };
       }},
      {"the scope refuses", [](testing::ScriptedSun& s) { s.scope_outcome = [] { return false; }; }},
      {"the outputs are not cleared", [](testing::ScriptedSun& s) { s.auxiliary_cleared = false; }},
      {"the surface has no identity", [](testing::ScriptedSun& s) { s.surface_identity = 0; }},
      {"no surface is made", [](testing::ScriptedSun& s) { s.surfaces = false; }},
  };
  const std::shared_ptr<vk::ImageResource> color_image = backend->resources().resolve_image_owner(color);
  const std::shared_ptr<vk::ImageResource> depth_image = backend->resources().resolve_image_owner(depth);
  for (const Case& refused : cases) {
    SCOPED_TRACE(refused.name);
    // Puts back the four settings that the cases change, so that one case's failure does not leak
    // into the next. They are copied one by one because the output images set in SetUp must stay
    // in place.
    testing::ScriptedSun defaults;
    sun->scope_outcome = defaults.scope_outcome;
    sun->auxiliary_cleared = defaults.auxiliary_cleared;
    sun->surface_identity = defaults.surface_identity;
    sun->surfaces = defaults.surfaces;
    refused.arrange(*sun);
    const ir::Reply reply = effect(begin());
    EXPECT_EQ(reply.status, ir::kReplyBackendRefusal) << log();
    EXPECT_EQ(answer(reply).status, ir::kEffectNotPerformed);
    ASSERT_TRUE(binding());
    EXPECT_EQ(binding()->color.image, color_image);
    EXPECT_EQ(binding()->depth.image, depth_image);
    EXPECT_EQ(binding()->geometry, nullptr) << "the receiver outputs stay bound";
    EXPECT_EQ(effect_text(action(ir::kReceiverQuery)), "Foreign/stale effect context");
  }
  // The exception from the first case does not reach the caller: the begin answers a refusal, and
  // the text is kept only as a debug line in the log.
  EXPECT_NE(log().find("[DEBUG] IR receiver optional preparation refused: scope broke"), std::string::npos)
      << log();
}

TEST_F(EffectReceiverTest, ActionsOnABegunReceiver) {
  const ir::EffectContextToken token = begun();

  // The expected surface identity: another one is refused, its own accepted.
  ir::ReceiverCommand query = action(ir::kReceiverQuery, token);
  // One more than the true identity is enough to be refused, and the same token then succeeds, so
  // the refusal came from the surface and not from the token.
  query.expected_surface = sun->surface_identity + 1;
  EXPECT_EQ(answer(effect(query)).status, ir::kEffectNotPerformed);
  query.expected_surface = sun->surface_identity;
  EXPECT_EQ(answer(effect(query)).status, ir::kEffectDone);

  // Clearing the outputs answers what the surface did.
  sun->auxiliary_cleared = false;
  EXPECT_EQ(answer(effect(action(ir::kReceiverClearAuxiliary, token))).status, ir::kEffectNotPerformed);
  sun->auxiliary_cleared = true;
  EXPECT_EQ(answer(effect(action(ir::kReceiverClearAuxiliary, token))).status, ir::kEffectDone);

  // A refresh needs the record accepted and a matching surface; then the
  // record holds the new surface, which the sun pass on the receiver gets.
  sun->accepts = false;
  // The two conditions are turned off one at a time. The second refusal runs with the record
  // accepted again, so only the surface match can have caused it; a query reports that mismatch as
  // receiver_match 0.
  EXPECT_EQ(answer(effect(action(ir::kReceiverRefresh, token))).status, ir::kEffectNotPerformed);
  sun->accepts = true;
  sun->matches = false;
  EXPECT_EQ(answer(effect(action(ir::kReceiverRefresh, token))).status, ir::kEffectNotPerformed);
  EXPECT_EQ(answer(effect(action(ir::kReceiverQuery, token))).receiver_match, 0u);
  sun->matches = true;
  EXPECT_EQ(answer(effect(action(ir::kReceiverRefresh, token))).status, ir::kEffectDone);
  make_casters();
  // The frame number 40 is given both to the sun maps and to the consumer below.
  sun->sun_maps = testing::sun_map_context(12, 9, 40);
  ir::SunConsumer consumer;
  consumer.mode = ir::kSunConsumerOnReceiver;
  consumer.receiver = token;
  consumer.frame = 40;
  consumer.sun_maps = answer(effect(plan())).context;
  ASSERT_EQ(effect(consumer).status, ir::kReplySuccess) << log();
  // The last surface made is the one from the refresh, so a pass that still held the surface from
  // the begin would fail here.
  EXPECT_EQ(sun->live_receiver, sun->made_surfaces.back());

  // The game bound another target: the receiver's attachments cannot be
  // adopted again.
  bind(image(730, ir::ImageFormat::A8R8G8B8, ir::kImageUsageColorAttachment), depth);
  EXPECT_EQ(answer(effect(action(ir::kReceiverReadopt, token))).status, ir::kEffectNotPerformed);

  // Released, the receiver is gone for every action and the sun pass.
  EXPECT_EQ(effect(action(ir::kReceiverRelease)).status, ir::kReplySuccess);
  EXPECT_EQ(answer(effect(action(ir::kReceiverQuery, token))).status, ir::kEffectNotPerformed);
  EXPECT_EQ(effect_text(action(ir::kReceiverQuery)), "Foreign/stale effect context");
  EXPECT_EQ(effect_text(consumer), "Effect context no longer retained");
}

TEST_F(EffectReceiverTest, TheCaptureCheckTakesOnlyDrawsOfTheReceiversCameraAndTargets) {
  begun();
  ir::EffectCamera other_view = projected_camera();
  // Still a valid projected camera, but no longer the matrix the receiver began with.
  other_view.matrix[3] = 0.5f;
  ir::EffectCamera viewport_camera = projected_camera();
  viewport_camera.kind = 1;
  viewport_camera.matrix[0] = 0.0f;  // a kind-1 camera need not invert
  ir::EffectCamera untransformed = projected_camera();
  untransformed.kind = 0;
  // Copied from the camera of kind 1 that is accepted, so the depth range is the only difference
  // between the two cases.
  ir::EffectCamera broken = viewport_camera;
  broken.depth_max = 2.0f;
  struct Case {
    const char* name;
    ir::EffectCamera camera;
    void (*change)(ir::Draw&);
    bool captured;
  };
  const Case cases[] = {
      {"the receiver's own camera", projected_camera(), [](ir::Draw&) {}, true},
      {"a camera of kind 0", untransformed, [](ir::Draw&) {}, false},
      {"a projected camera that differs", other_view, [](ir::Draw&) {}, false},
      {"an admitted camera of kind 1", viewport_camera, [](ir::Draw&) {}, true},
      {"a camera of kind 1 that is not admitted", broken, [](ir::Draw&) {}, false},
      {"another colour level", projected_camera(), [](ir::Draw& d) { d.targets.color_mip = 1; }, false},
      {"another depth layer", projected_camera(), [](ir::Draw& d) { d.targets.depth_layer = 1; }, false},
      {"no depth target", projected_camera(), [](ir::Draw& d) { d.targets.depth_stencil = {}; }, false},
      {"a parameter of another version", projected_camera(),
       [](ir::Draw& d) { d.parameters[3].schema_version = 2; }, false},
      {"a parameter of another size", projected_camera(), [](ir::Draw& d) { d.parameters[3].payload_bytes = 124; },
       false},
  };
  for (const Case& check : cases) {
    SCOPED_TRACE(check.name);
    // The draw is complete and matching before the case alters it, so each refusal has a single
    // cause. It is only checked here and never run.
    ir::Draw draw = receiver_draw(check.camera);
    check.change(draw);
    EXPECT_EQ(executor->receiver_draw_capture_check(draw), check.captured);
  }
  // The live surface decides last.
  sun->accepts = false;
  EXPECT_FALSE(executor->receiver_draw_capture_check(receiver_draw(projected_camera())));
  sun->accepts = true;
  // Once the current receiver is released nothing is captured.
  effect(action(ir::kReceiverRelease));
  EXPECT_FALSE(executor->receiver_draw_capture_check(receiver_draw(projected_camera())));
}

// The native draw path asks the capture check: a captured draw keeps its
// own program, any other must fall back to the unchanged original, which a
// program of another pixel stage is not.
TEST_F(EffectReceiverTest, TheNativeDrawPathKeepsTheProgramOfACapturedDrawOnly) {
  make_geometry();
  namespace st = vorla::shader::testing;
  // A minimal second program: the vertex stage copies its input position to the output and the
  // pixel stage writes constant register 1. It exists to differ from the program of the draw.
  st::ShaderTokens vertex(st::vs(2, 0));
  vertex.ins2(st::op::kDcl, {st::dcl_usage(0), st::dst(st::kInput, 0)})
      .ins2(st::op::kMov, {st::dst(st::kRasterOut, 0), st::src(st::kInput, 0)})
      .end();
  st::ShaderTokens pixel(st::ps(2, 0));
  pixel.ins2(st::op::kMov, {st::dst(st::kPixelColorOut, 0), st::src(st::kConst, 1)}).end();
  NativeResourceRecord record;
  record.linked_program =
      backend->renderer().create_shader_program23_words(vertex.tokens(), pixel.tokens(), vk::Program23Request{});
  ASSERT_TRUE(record.linked_program) << log();
  const ir::ResourceRef other{kSession, 750, 1, 1, ir::ResourceKind::Program};
  // The lease is held by the fixture and also set as the record's source. The record is moved into
  // the resources below and must not be used after that.
  leases.push_back(make_resource_lease(other));
  record.description.resource = other;
  record.source = leases.back();
  backend->resources().publish_native_resource(std::move(record));

  begun();
  ir::Draw draw = translucent_draw();
  draw.targets.color = color;
  draw.targets.depth_stencil = depth;
  draw_camera = projected_camera();
  draw.parameters[3].schema = 6;
  draw.parameters[3].payload = reinterpret_cast<const std::uint8_t*>(&draw_camera);
  draw.parameters[3].payload_bytes = sizeof(draw_camera);
  draw.fallback_policy = 1;
  // Names the second program as the fallback on purpose. While the draw is captured it succeeds
  // regardless; once it is not, the same draw must be rejected because this is not its original
  // program.
  draw.fallback_program = {3, other};
  draw.fallback_layout = input;
  EXPECT_EQ(run(operation(draw)).status, ir::kReplySuccess) << log();

  // Nothing in the draw changes between the two runs, and its camera payload still points at the
  // same member; only the release makes the difference.
  effect(action(ir::kReceiverRelease));
  EXPECT_EQ(testing::thrown_text([&] { run(operation(draw)); }),
            "Receiver fallback is not the unchanged original native program");
}

TEST_F(EffectReceiverTest, DiagnosticsReadTheReceiverOutputsBack) {
  const ir::EffectContextToken token = begun();
  ir::ReceiverDiagnostic current = diagnostic(ir::kReceiverDiagnosticCurrent, 1);
  current.source = token;
  const ir::Reply reply = effect(current);
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  const ir::EffectReply& read = answer(reply);
  EXPECT_EQ(read.context_values[0], sun->surface_identity);
  EXPECT_EQ(read.context_values[2], kKey);
  EXPECT_EQ(read.context_values[3], kSerial);
  EXPECT_EQ(read.receiver_match, 1u);
  // The normal output: 8 bytes a pixel, the bytes uploaded into it.
  EXPECT_EQ(read.normal.kind, 3u);
  EXPECT_EQ(read.normal.present, 1u);
  EXPECT_EQ(read.normal.width, testing::kTargetSize);
  EXPECT_EQ(read.normal.row_pitch, 8 * testing::kTargetSize);
  EXPECT_EQ(read.normal.format_words[0], static_cast<std::uint32_t>(kNormalFormat));
  ASSERT_EQ(read.normal.bytes.size(), 8u * testing::kTargetSize * testing::kTargetSize);
  EXPECT_EQ(read.normal.bytes[1], 7u);
  EXPECT_EQ(read.normal.bytes[2047], static_cast<std::uint8_t>(2047 * 7));
  // The auxiliary output: 4 bytes a pixel.
  EXPECT_EQ(read.auxiliary.kind, 4u);
  EXPECT_EQ(read.auxiliary.row_pitch, 4 * testing::kTargetSize);
  EXPECT_EQ(read.auxiliary.format_words[0], static_cast<std::uint32_t>(kAuxiliaryFormat));
  ASSERT_EQ(read.auxiliary.bytes.size(), 4u * testing::kTargetSize * testing::kTargetSize);
  EXPECT_EQ(read.auxiliary.bytes[5], 35u);

  // Beyond the pixel budget nothing is read, and the auxiliary output is
  // still reported.
  const ir::EffectReply& small = answer(effect(diagnostic(ir::kReceiverDiagnosticLive, 1, 255)));
  EXPECT_EQ(small.status, ir::kEffectDone);
  EXPECT_EQ(small.normal.present, 0u);
  EXPECT_TRUE(small.normal.bytes.empty());
  EXPECT_EQ(small.auxiliary.present, 1u);
  EXPECT_TRUE(small.auxiliary.bytes.empty());

  // Another receiver than the current one is not read.
  current.source.identity += 100;
  EXPECT_EQ(answer(effect(current)).status, ir::kEffectNotPerformed);
}

TEST_F(EffectReceiverTest, OutputsOverTheReadbackLimitAreRefused) {
  // 4096 x 4096 outputs: 128 MiB of normals and 64 MiB more. Lavapipe is
  // not asked to make them: the refusal comes before any image is read.
  const auto large = [](std::int32_t format) {
    // Fills in only the description, with no Vulkan image behind it, so any attempt to read one of
    // these back would have nothing to copy from. The refusal has to be worked out from size and
    // format alone.
    auto image = std::make_shared<vk::ImageResource>();
    image->description.width = image->description.height = 4096;
    image->description.format = format;
    return image;
  };
  sun->normal_image = large(kNormalFormat);
  sun->auxiliary_image = large(kAuxiliaryFormat);
  EXPECT_EQ(answer(effect(diagnostic(ir::kReceiverDiagnosticLive, 1))).status, ir::kEffectNotPerformed);
  // Without a readback the snapshot is still described.
  EXPECT_EQ(answer(effect(diagnostic(ir::kReceiverDiagnosticLive, 0))).status, ir::kEffectDone);
  // Drops the images without a Vulkan handle so that nothing later in the fixture can pick them
  // up.
  sun->normal_image.reset();
  sun->auxiliary_image.reset();
}

TEST_F(EffectReceiverTest, RetainedSnapshotsAreLimitedAndReleased) {
  ir::EffectContextToken first;
  // Fills the store to its limit without releasing anything, and without a begun receiver, since a
  // snapshot is taken of the live surface. Only the first token is kept, as releasing one snapshot
  // is enough for the checks below.
  for (std::size_t i = 0; i < EffectExecutor::kReceiverDiagnosticLimit; ++i) {
    const ir::EffectReply& kept = answer(effect(diagnostic(ir::kReceiverDiagnosticRetain)));
    ASSERT_EQ(kept.status, ir::kEffectDone) << i;
    EXPECT_EQ(kept.context.kind, ir::kEffectContextReceiverDiagnostic);
    if (i == 0) first = kept.context;
  }
  EXPECT_EQ(answer(effect(diagnostic(ir::kReceiverDiagnosticRetain))).status, ir::kEffectNotPerformed);

  // Asks for a readback although the snapshot was retained without one, so the bytes are read from
  // the outputs the snapshot holds on to.
  ir::ReceiverDiagnostic retained = diagnostic(ir::kReceiverDiagnosticRetained, 1);
  retained.source = first;
  const ir::EffectReply& again = answer(effect(retained));
  EXPECT_EQ(again.status, ir::kEffectDone);
  EXPECT_EQ(again.context_values[0], sun->surface_identity);
  EXPECT_EQ(again.normal.bytes.size(), 8u * testing::kTargetSize * testing::kTargetSize);

  EXPECT_EQ(answer(effect(ir::ReleaseEffectContext{first})).status, ir::kEffectDone);
  EXPECT_EQ(answer(effect(retained)).status, ir::kEffectNotPerformed);
  // A live snapshot without a surface cannot be retained.
  sun->surfaces = false;
  EXPECT_EQ(answer(effect(diagnostic(ir::kReceiverDiagnosticRetain))).status, ir::kEffectNotPerformed);
}

}  // namespace
}  // namespace vorla::execution
