/*
 * Runs effect commands through a real back end while a scripted object takes the place of the sun
 * passes. SetUp() swaps that object into the executor and keeps a plain pointer to it, so a test
 * sets its answers, sends a payload with effect(), reads the result with answer(), and then checks
 * what the script recorded. make_geometry() and make_casters() are separate steps: draws need the
 * first, and batches and sun map plans need the second. Draw builders point at uniforms held by
 * the fixture, so those must stay alive until the command has run.
 */
#pragma once
// The effect executor inside a back end on lavapipe (16x16), with a
// scripted stand-in for the sun passes that records what it is asked and
// answers what the test chose, and builders of effect commands and of the
// modern draws they carry.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/effects/executor/effect_executor.h"
#include "runtime/effects/sun/native_receiver_surface.h"
#include "runtime/effects/sun/depth_diagnostic_batch.h"
#include "runtime/effects/sun/sun_capture.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/ir/owned_command.h"
#include "runtime/vk/program_records.h"
#include "runtime/vk/shader23_resources.h"
#include "tests/shader/token_builder.h"
#include "tests/vk/execution/native_backend_fixture.h"

namespace vorla::execution::testing {

using Renderer = vk::PrimitiveRenderer;

// Holds public answers that a test sets and public records that it reads. The overrides do no
// rendering; they note the call and return the chosen value.
class ScriptedSun final : public SunOperations {
 public:
  // What the test chooses.
  std::shared_ptr<Renderer::SunMapContext> sun_maps;
  // Returned unchanged by prepare_sun_forward(), whatever the request says, so a test has to make
  // it match the maps it uses.
  std::shared_ptr<Renderer::SunForwardContext> forward;
  bool forward_variant = true;
  // 0 means drawn and 1 means refused; with another value the executor fails the operation. It is
  // a function, so the answer can also vary between calls.
  std::function<std::uint32_t()> forward_outcome = [] { return 0u; };
  std::shared_ptr<Renderer::NativeModelShadowContext> model_shadow;
  bool diagnostic_drawn = true;
  std::size_t diagnostic_floats = 0;  // 0: width x height
  bool live_ran = true;
  vk::SunLiveReadback live_readback;

  // The receiver surface: a scope opens when `scope_outcome` answers true
  // (it may throw); a surface carries the two output images, which the
  // fixture makes on the renderer.
  std::function<bool()> scope_outcome = [] { return true; };
  bool auxiliary_cleared = true;
  // Stamped into new surfaces and also reported as the current identity. Changing it after a
  // surface is made lets the two differ.
  std::uint64_t surface_identity = 0x51;
  bool surfaces = true;
  bool accepts = true;
  bool matches = true;
  std::shared_ptr<vk::ImageResource> normal_image;
  std::shared_ptr<vk::ImageResource> auxiliary_image;

  // What it was asked.
  std::vector<Renderer::ReceiverRequest> scope_requests;
  std::vector<std::uint64_t> scope_identities;
  std::vector<std::shared_ptr<Renderer::NativeReceiverSurface>> made_surfaces;
  std::size_t acceptances = 0;
  // The receiver of the latest live call only, null when that request had none.
  std::shared_ptr<Renderer::NativeReceiverSurface> live_receiver;
  std::vector<Renderer::SunMapRequest> map_requests;
  std::vector<std::uint64_t> forward_cohort_frames;
  std::size_t forward_draws = 0;
  // The size of the last request, not a running total. It keeps its old value when the executor
  // refuses a plan without calling the sun.
  std::size_t model_shadow_draws = 0;
  std::size_t diagnostics = 0;
  std::vector<std::uint8_t> live_modes;

  std::shared_ptr<Renderer::SunMapContext> acquire_sun_maps(const Renderer::SunMapRequest& request) override {
    // Recorded before the answer, so a request shows up even when sun_maps is null and the caller
    // is told the pool is busy.
    map_requests.push_back(request);
    return sun_maps;
  }
  vk::SunMapValues sun_map_values(const Renderer::SunMapContext& context) override {
    // The real conversion is used here, so the values in a reply follow from the fields that
    // sun_map_context() fills in.
    return vk::sun_map_values(context);
  }
  std::shared_ptr<Renderer::SunForwardContext> prepare_sun_forward(const Renderer::SunForwardRequest&) override {
    return forward;
  }
  std::shared_ptr<Renderer::ShaderProgram23> draw_sun_forward_native(
      const std::shared_ptr<Renderer::ShaderProgram23>& program, const Renderer::SunForwardContext&) override {
    // Handing back the given program stands for a forward variant being available, and null for
    // none.
    return forward_variant ? program : nullptr;
  }
  std::uint32_t retain_sun_forward_context(const Renderer::SunForwardDraw& draw) override {
    ++forward_draws;
    // Pushed together with the counter above, so the list holds one frame for each call, whatever
    // the outcome is.
    forward_cohort_frames.push_back(draw.cohort_frame);
    return forward_outcome();
  }
  bool open_native_receiver_scope(const Renderer::ReceiverRequest& request, const ir::ReceiverCamera&,
                                  const ir::EffectMatrix&, std::uint64_t receiver_identity) override {
    // Both records are made before scope_outcome() runs, because it may throw and the test still
    // wants to see the request.
    scope_requests.push_back(request);
    scope_identities.push_back(receiver_identity);
    return scope_outcome();
  }
  bool invalidate_receiver_auxiliary() override { return auxiliary_cleared; }
  std::shared_ptr<Renderer::NativeReceiverSurface> create_native_receiver_surface() override {
    if (!surfaces) return nullptr;
    // Each call makes a new surface object, but all of them share the fixture's two images.
    // made_surfaces keeps them alive, so a test can compare pointers.
    auto surface = std::make_shared<Renderer::NativeReceiverSurface>();
    surface->scope_serial = surface_identity;
    surface->normal_target = normal_image;
    surface->auxiliary_target = auxiliary_image;
    made_surfaces.push_back(surface);
    return surface;
  }
  std::uint64_t receiver_surface_identity() override { return surface_identity; }
  bool receiver_surface_accepts(const Renderer::ReceiverAcceptance&) override {
    ++acceptances;
    return accepts;
  }
  bool receiver_surface_matches(const std::shared_ptr<Renderer::NativeReceiverSurface>& surface) override {
    // A null surface never matches, even when the test has chosen a match.
    return matches && surface != nullptr;
  }
  bool run_sun_live(std::uint8_t mode, const Renderer::SunLiveRequest& request) override {
    live_modes.push_back(mode);
    live_receiver = request.receiver;
    // The caller asks for pixels by passing a destination. Without one the prepared readback is
    // left unused.
    if (request.readback != nullptr) *request.readback = live_readback;
    return live_ran;
  }
  std::shared_ptr<Renderer::NativeModelShadowContext> record_native_model_shadow(
      const Renderer::ModelShadowRequest& request) override {
    model_shadow_draws = request.draws.size();
    return model_shadow;
  }
  bool read_sun_diagnostic_depth(std::span<const Renderer::DepthDiagnosticBatch>, const Matrix8&,
                                 std::uint32_t width, std::uint32_t height, std::vector<float>& depth,
                                 Renderer::SunReceiverReadback* receiver) override {
    ++diagnostics;
    // One operand is widened first, so the product is not computed in 32 bits.
    const std::size_t texels = std::size_t{width} * height;
    // A nonzero diagnostic_floats gives a wrong amount of depth on purpose: 15 floats for a 4 x 4
    // request, which needs 16, tests how the executor treats a short result.
    depth.assign(diagnostic_floats != 0 ? diagnostic_floats : texels, 0.5f);
    if (receiver != nullptr) {
      // Four floats per texel, so a 4 x 4 request fills 64 floats, or 16 planes. Corrections have
      // the same shape but are filled only when asked for.
      receiver->planes.assign(texels * 4, 1.0f);
      if (receiver->want_correction) receiver->corrections.assign(texels * 4, 2.0f);
      receiver->origin[0] = 3.0f;
    }
    // The outputs are filled even when this is false, so a refusal comes from the return value and
    // not from missing data.
    return diagnostic_drawn;
  }
};

// A published sun map context with chosen values.
inline std::shared_ptr<Renderer::SunMapContext> sun_map_context(std::uint64_t request_id, std::uint64_t generation,
                                                                std::uint64_t receiver_identity) {
  // All three leading values are integers of one type, so a swapped argument compiles silently.
  // The order is request id, generation, receiver identity.
  auto context = std::make_shared<Renderer::SunMapContext>();
  context->receiver_request_id = request_id;
  context->generation = generation;
  context->receiver_identity = receiver_identity;
  // Fixed values that the executor tests expect back in the reply: the byte size as a context
  // value and the count as the 32-bit value.
  context->layout.bytes = 4096;
  context->layout.count = 1;
  return context;
}

inline ir::EffectMatrix identity_matrix() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

// Owns what effect tests share: the resources, the current targets, the uniforms and the pointers
// to the executor and its script.
class EffectExecutorFixture : public NativeBackendFixture {
 protected:
  // Identities must be unique within the session. The casters take 600 and 601, so a new resource
  // in a test needs a number outside those and these five.
  static constexpr std::uint64_t kVertexBuffer = 500;
  static constexpr std::uint64_t kProgram = 501;
  static constexpr std::uint64_t kLayout = 502;
  static constexpr std::uint64_t kColorTarget = 503;
  static constexpr std::uint64_t kDepthTarget = 504;

  void SetUp() override {
    NativeBackendFixture::SetUp();
    if (HasFatalFailure()) return;
    // The back end exposes its effects through a base type. The cast gives null if it is not this
    // executor, and the ASSERT then stops the set-up.
    executor = dynamic_cast<EffectExecutor*>(backend->effects_for_testing());
    ASSERT_NE(executor, nullptr);
    auto scripted = std::make_unique<ScriptedSun>();
    // The plain pointer is taken before the move, since ownership passes to the executor on the
    // next line.
    sun = scripted.get();
    executor->replace_sun_operations_for_testing(std::move(scripted));
    // Positions pass through unscaled; the pixel stage writes c0, red.
    vertex_uniforms.clip_scale_bias[0] = 1.0f;
    vertex_uniforms.clip_scale_bias[1] = -1.0f;
    // Together with the alpha below this makes c0 (1, 0, 0, 1), the colour the pixel stage copies
    // out.
    pixel_uniforms.c[0][0] = 1.0f;
    pixel_uniforms.c[0][3] = 1.0f;
  }

  ir::EffectContextToken token(std::uint8_t kind, std::uint64_t identity = 1) const {
    // Builds a well-formed token of the current session and epoch without registering anything. It
    // serves for contexts that are not retained, and it becomes stale once a reset moves the epoch
    // on.
    return {kSession, identity, executor->epoch(), kind};
  }

  // Runs one effect command; the reply's effect answer, or none.
  template <typename Payload>
  ir::Reply effect(Payload payload) {
    ir::Effect record;
    record.header = header();
    // The command is shared and const, so the operation record holds a reference to it and not a
    // copy of the payload.
    record.command = std::make_shared<const ir::EffectCommand>(ir::EffectCommand{ir::EffectPayload{std::move(payload)}});
    return run(operation(record));
  }
  template <typename Payload>
  std::string effect_text(Payload payload) {
    // The payload is moved into the call, so one invocation runs one command. When nothing is
    // thrown, the text is "(nothing thrown)" and a comparison with an expected message fails.
    return thrown_text([&] { effect(std::move(payload)); });
  }
  static const ir::EffectReply& answer(const ir::Reply& reply) {
    // A reply without an effect answer records a failure and yields this empty object, so the
    // checks that follow fail plainly and nothing dereferences null.
    static const ir::EffectReply none;
    const auto* shared = std::get_if<std::shared_ptr<const ir::EffectReply>>(&reply.result);
    EXPECT_TRUE(shared != nullptr && *shared) << "no effect reply";
    return shared != nullptr && *shared ? **shared : none;
  }

  // A resident buffer holding `bytes`.
  ir::ResourceRef buffer(std::uint64_t id, const void* bytes, std::uint32_t size) {
    ir::CreateBuffer record;
    record.resource = {kSession, id, 1, 1, ir::ResourceKind::Buffer};
    record.byte_size = size;
    record.initial_data = static_cast<const std::uint8_t*>(bytes);
    record.initial_bytes = size;
    // EXPECT and not ASSERT, because ASSERT needs a function returning void. A failed creation is
    // recorded, and the reference is returned all the same.
    EXPECT_EQ(create(record).status, ir::kReplySuccess) << log();
    return record.resource;
  }

  // vs_2_0 passing v0 through and ps_2_0 writing c0, over a full-target
  // quad of two triangles in a resident buffer.
  void make_geometry() {
    namespace st = vorla::shader::testing;
    // The vertex stage declares v0 with usage 0 and copies it to the output position. It reads no
    // constant register, so tests may change those freely.
    st::ShaderTokens vertex(st::vs(2, 0));
    vertex.ins2(st::op::kDcl, {st::dcl_usage(0), st::dst(st::kInput, 0)})
        .ins2(st::op::kMov, {st::dst(st::kRasterOut, 0), st::src(st::kInput, 0)})
        .end();
    st::ShaderTokens pixel(st::ps(2, 0));
    pixel.ins2(st::op::kMov, {st::dst(st::kPixelColorOut, 0), st::src(st::kConst, 0)}).end();
    NativeResourceRecord record;
    // The program is linked on the renderer and published by hand, without a create command, so
    // the steps below supply the identity and the lease themselves.
    record.linked_program =
        backend->renderer().create_shader_program23_words(vertex.tokens(), pixel.tokens(), vk::Program23Request{});
    ASSERT_TRUE(record.linked_program) << log();
    program = {kSession, kProgram, 1, 1, ir::ResourceKind::Program};
    // The lease is kept by the fixture and copied into the record, so the program stays referenced
    // for as long as the test runs. Publishing comes last, once the record is complete.
    leases.push_back(make_resource_lease(program));
    record.description.resource = program;
    record.source = leases.back();
    backend->resources().publish_native_resource(std::move(record));

    ir::CreateInputLayout layout;
    layout.resource = {kSession, kLayout, 1, 1, ir::ResourceKind::InputLayout};
    const ir::InputElement position{0, 0, ir::ValueType::Float4, 0};
    // Points at a local variable, which is enough because create() runs before this function
    // returns.
    layout.elements = &position;
    layout.element_count = 1;
    ASSERT_EQ(create(layout).status, ir::kReplySuccess) << log();
    input = layout.resource;
    // A colour and a depth target of the back end's size, made current.
    ir::CreateImage color;
    color.resource = {kSession, kColorTarget, 1, 1, ir::ResourceKind::Image};
    color.description.width = color.description.height = kTargetSize;
    color.description.usage = kDefaultSemanticUsage | ir::kImageUsageColorAttachment;
    ASSERT_EQ(create(color).status, ir::kReplySuccess) << log();
    // Starts as a copy of the colour target to keep the same size. Identity, format and usage then
    // have to be replaced.
    ir::CreateImage depth = color;
    depth.resource.identity = kDepthTarget;
    depth.description.format = ir::ImageFormat::D24S8;
    depth.description.usage = ir::kImageUsageDepthAttachment;
    ASSERT_EQ(create(depth).status, ir::kReplySuccess) << log();
    targets.color = color.resource;
    targets.depth_stencil = depth.resource;
    // The targets are also made current in the back end, in addition to being named by each draw
    // and clear.
    ir::BindTargets bind;
    bind.header = header();
    bind.targets = targets;
    ASSERT_EQ(run(operation(bind)).status, ir::kReplySuccess) << log();
    // Six vertices of x, y, z, w, 96 bytes in all. Depth is 0.5 and w is 1, so the corners at -1
    // and 1 cover the whole target.
    const float quad[] = {-1, -1, 0.5f, 1, 1, -1, 0.5f, 1, -1, 1, 0.5f, 1, 1, -1, 0.5f, 1, 1, 1, 0.5f, 1, -1, 1, 0.5f, 1};
    vertices = buffer(kVertexBuffer, quad, sizeof(quad));
  }

  // A blended, depth-tested draw that leaves depth alone: what forward sun
  // lights.
  ir::Draw translucent_draw(std::uint32_t count = 6) {
    // This is the baseline that the forward bank accepts. Tests for refusals copy it and change
    // one field, so a change here affects every one of them.
    ir::Draw draw;
    draw.header = header();
    draw.raster.blend_enable = 1;
    draw.raster.depth_mode = 1;
    draw.raster.depth_write = 0;
    draw.raster.depth_func = 7;  // always
    ir::Geometry& geometry = draw.geometry;
    geometry.geometry_kind = 4;
    geometry.topology = 3;
    geometry.stream_mask = 1;
    geometry.streams[0].buffer = vertices;
    // The full size of the quad buffer: 6 vertices x 16 bytes. A count above 6 would read beyond
    // it.
    geometry.streams[0].storage_bytes = 96;
    geometry.streams[0].stride = 16;
    geometry.streams[0].attribute_extent = 16;
    geometry.element_count = count;
    geometry.input_layout = input;
    draw.linked_program = {3, program};
    draw.viewport[2] = draw.viewport[3] = static_cast<float>(kTargetSize);
    draw.targets = targets;
    // Slot 1 carries the vertex stage's uniforms and slot 2 the pixel stage's. Both blocks point
    // at fixture members, so a test edits the member before it builds the command.
    draw.parameters[1] = block(vertex_uniforms);
    draw.parameters[2] = block(pixel_uniforms);
    return draw;
  }

  static ir::ParameterBlock block(const vk::shader::ShaderUniforms23& uniforms) {
    ir::ParameterBlock built;
    built.schema = 4;
    // Only the address is stored. The uniforms must outlive the block, and a temporary must not be
    // passed in.
    built.payload = reinterpret_cast<const std::uint8_t*>(&uniforms);
    built.payload_bytes = sizeof(uniforms);
    return built;
  }

  static ir::OwnedCommand owned(const ir::Draw& draw) { return ir::make_owned_command(ir::Operation{draw}, {}); }

  static ir::CohortKey key(std::uint64_t frame = 4, std::uint64_t generation = 3) {
    // The frame is word 2 and the generation word 3. key(8, 3) gives {1, 2, 8, 3, 5, 6, 7}, which
    // differs from the default in the frame alone, enough to make it another cohort.
    return {{1, 2, frame, generation, 5, 6, 7}};
  }

  ir::ForwardCohort cohort(const ir::Draw& draw, ir::CohortKey cohort_key = key()) {
    ir::ForwardCohort built;
    built.key = cohort_key;
    built.draw = owned(draw);
    // Repeats the key's last word, 7 by default. It is derived from the key passed in, so the two
    // stay in step when a test supplies its own.
    built.check = cohort_key.words[6];
    built.proof = 1;
    return built;
  }

  // Clears the targets to blue and depth 1 through the back end (a notification).
  void clear_blue() {
    ir::Clear clear;
    clear.header = header();
    clear.clear_color = 1;
    // Alpha is in the top byte, so this is opaque blue and reads back as 0x0000FF.
    clear.color = 0xFF0000FFu;
    clear.clear_depth = 1;
    // Borrowed from a fixture member, so the pointer holds for as long as the operation needs it.
    clear.rects = &whole_target;
    clear.rect_count = 1;
    clear.targets = targets;
    ASSERT_EQ(run(operation(clear)).status, ir::kReplySuccess) << log();
  }

  // The colour target's pixel as 0xRRGGBB.
  std::uint32_t target_pixel(std::uint32_t x, std::uint32_t y) {
    ir::Readback readback;
    readback.header = header();
    readback.image = targets.color;
    readback.response_byte_budget = ir::kDefaultCaptureByteBudget;
    const ir::Reply reply = run(operation(readback));
    const auto* output = std::get_if<ir::ReadbackOutput>(&reply.result);
    // A missing readback adds a failure and returns 0, which is black and so equals neither red
    // nor blue in the tests.
    if (output == nullptr || !output->bytes) {
      ADD_FAILURE() << "no readback " << log();
      return 0;
    }
    // Rows are stepped by the returned pitch, which may be larger than the 64 bytes of a 16-pixel
    // row.
    const std::uint8_t* p = output->bytes->data() + y * output->row_pitch + x * 4;
    // The bytes are stored blue, green, red, alpha. A red pixel is 00 00 FF FF and becomes
    // 0xFF0000; alpha is dropped.
    return std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0];
  }

  ir::EffectStatistics statistics() const { return executor->statistics(); }

  // One caster triangle in resident buffers, for sun map plans.
  void make_casters() {
    const float positions[] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::uint16_t indices[] = {0, 1, 2};
    // Nine floats make three 12-byte positions, which is the stride batch() declares.
    caster_vertices = buffer(600, positions, sizeof(positions));
    caster_indices = buffer(601, indices, sizeof(indices));
  }

  ir::DepthBatch batch() const {
    ir::DepthBatch built;
    // Empty references until make_casters() has run, so a fixture that uses batch() or plan()
    // calls it in SetUp().
    built.vertex_buffer = caster_vertices;
    built.index_buffer = caster_indices;
    built.vertex_stride = 12;
    built.index_count = 3;
    built.instances.push_back(identity_matrix());
    return built;
  }

  ir::SunMapPlan plan(std::uint64_t frame = 40) const {
    ir::SunMapPlan built;
    ir::SunCascade cascade;
    cascade.batches.push_back(batch());
    cascade.matrix = identity_matrix();
    cascade.resolution = 64;
    built.cascades.push_back(cascade);
    // The frame becomes the receiver identity of the map request, so a consumer has to name the
    // same frame, 40 by default.
    built.frame = frame;
    // Reaches the sun as the receiver request id. The sun producer test checks for this 12.
    built.values[0] = 12;
    return built;
  }

  // Neither pointer owns anything: the back end holds the executor, and the executor holds the
  // script. Replacing the sun operations again would leave the second one dangling.
  EffectExecutor* executor = nullptr;
  ScriptedSun* sun = nullptr;
  ir::ResourceRef program;
  ir::ResourceRef input;
  ir::ResourceRef vertices;
  ir::ResourceRef caster_vertices;
  ir::ResourceRef caster_indices;
  ir::AttachmentTargets targets;
  const ir::ClearRect whole_target{0, 0, static_cast<std::int32_t>(kTargetSize), static_cast<std::int32_t>(kTargetSize)};
  // Members, not locals, because the parameter blocks of each draw keep their addresses.
  vk::shader::ShaderUniforms23 vertex_uniforms;
  vk::shader::ShaderUniforms23 pixel_uniforms;
};

}  // namespace vorla::execution::testing
