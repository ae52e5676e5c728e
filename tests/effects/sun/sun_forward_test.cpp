// Forward sun: the sun block as the shader reads it, its cascade constants,
// and the preparation of forward contexts on a probe session on the
// machine's Vulkan driver.

#include "runtime/effects/sun/sun_forward.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/effects/sun/sun_effect_requests.h"
#include "runtime/effects/sun/sun_map_pool.h"
#include "runtime/shader/glsl/fragment_snippets.h"
#include "runtime/vk/shader_compiler.h"
#include "tests/effects/sun/sun_forward_fixture.h"
#include "tests/vk/renderer_test_fixture.h"
#include "tests/vk/spirv_reflection.h"

namespace vorla::vk {
namespace {

using Access = PrimitiveRendererTestAccess;
using Batch = PrimitiveRenderer::DepthDiagnosticBatch;
using Context = PrimitiveRenderer::SunMapContext;
using Forward = PrimitiveRenderer::SunForwardContext;
using Request = PrimitiveRenderer::SunForwardRequest;
using sun::SunBlock;
using testing::kReceiverIdentity;
using testing::light_cascade;
using testing::test_view;

// --- The block on both sides -------------------------------------------------

TEST(SunBlockLayout, TheShaderDeclaresTheBlockAtTheRecordsOffsets) {
  std::unique_ptr<ShaderCompilerOwner> owner;
  ShaderCompileDiagnostics diagnostics;
  acquire_compiler_owner(owner, diagnostics);
  ASSERT_NE(owner, nullptr) << diagnostics.message;
  for (bool separate : {false, true}) {
    // The snippet holds declarations and functions but no entry point, so a version line, an
    // output and a small main are put around it. The loop compiles both forms, since the block
    // must land at the same offsets in each.
    const std::string text = "#version 450\n" + ::vorla::shader::sun_block_glsl(separate) +
                             "layout(location=0) out vec4 colour;\n"
                             "void main(){colour=vec4(vorla_sun_apply(vorla_sun_prepare()));}\n";
    const ShaderCompileResult result = owner->compile_glsl_to_spirv(kShaderStageFragment, text.data(), text.size(), {});
    ASSERT_FALSE(result.words.empty()) << result.diagnostics.message << "\n" << result.diagnostics.text;
    const ::vorla::testing::SpirvModule module = ::vorla::testing::reflect_spirv(result.words);
    const ::vorla::testing::SpirvVariable* block = module.find_block("Sun");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(block->set, 1u);
    EXPECT_EQ(block->binding, 0u);
    // SunBlock is copied into the constants buffer byte for byte, so size and offsets must agree
    // exactly. A mismatch would raise no error at run time; the shader would just read wrong
    // values.
    EXPECT_EQ(block->size, sizeof(SunBlock));
    const ::vorla::testing::SpirvVariable* maps = module.find("sun_depth");
    ASSERT_NE(maps, nullptr);
    EXPECT_EQ(maps->set, 1u);
    EXPECT_EQ(maps->binding, 1u);
    // The atlas form declares one sampler, the separate form an array of four, which takes four
    // locations at the same set and binding.
    EXPECT_EQ(maps->location_count, separate ? 4u : 1u);

// Pairs a C++ member with the name reflection reports for it. The receiver and viewmodel cameras
// are nested structs in C++ but flat in GLSL, so receiver.viewport is matched with
// receiver_viewport.
#define VORLA_AT(member, path) {path, static_cast<uint32_t>(offsetof(SunBlock, member))}
    const std::map<std::string, uint32_t> top = {
        VORLA_AT(inverse_camera_relative, "inverse_camera_relative"),
        VORLA_AT(cascades, "cascades"),
        VORLA_AT(parameters, "parameters"),
        VORLA_AT(camera_distance, "camera_distance"),
        VORLA_AT(water, "water"),
        VORLA_AT(water_eye, "water_eye"),
        VORLA_AT(receiver.inverse_rows, "receiver_inverse_rows"),
        VORLA_AT(receiver.viewport, "receiver_viewport"),
        VORLA_AT(receiver.clip_scale_bias, "receiver_clip_scale_bias"),
        VORLA_AT(receiver.depth_range, "receiver_depth_range"),
        VORLA_AT(receiver.control, "receiver_control"),
        VORLA_AT(receiver_mode, "receiver_mode"),
        VORLA_AT(viewmodel.inverse_rows, "viewmodel_inverse_rows"),
        VORLA_AT(viewmodel.viewport, "viewmodel_viewport"),
        VORLA_AT(viewmodel.clip_scale_bias, "viewmodel_clip_scale_bias"),
        VORLA_AT(viewmodel.depth_range, "viewmodel_depth_range"),
        VORLA_AT(viewmodel.control, "viewmodel_control"),
        VORLA_AT(viewmodel_clip_rows, "viewmodel_clip_rows"),
        VORLA_AT(viewmodel_contact, "viewmodel_contact"),
        VORLA_AT(contact_to_sun, "contact_to_sun"),
        VORLA_AT(model_light_relative, "model_light_relative"),
        VORLA_AT(model_shadow, "model_shadow"),
    };
    // Comparing whole maps catches more than a moved member: one that was added, removed or
    // renamed on just one side fails too. A new SunBlock member therefore needs an entry in this
    // list.
    EXPECT_EQ(block->member_offsets, top);
    // These entries pin array strides as well as offsets. The offset of cascades[1] gives the size
    // of one cascade, and float 4 of a row array is where the second row starts, 16 bytes after
    // the first. Offsets count from the start of the block, so the first cascade stands for the
    // struct's members.
    const std::map<std::string, uint32_t> cascade = {
        VORLA_AT(cascades[1], "cascades[1]"),
        VORLA_AT(cascades[0].light_relative, "cascades.light_relative"),
        VORLA_AT(cascades[0].inverse_light, "cascades.inverse_light"),
        VORLA_AT(cascades[0].parameters, "cascades.parameters"),
        VORLA_AT(cascades[0].softness, "cascades.softness"),
        VORLA_AT(cascades[0].transition, "cascades.transition"),
        VORLA_AT(cascades[0].tile, "cascades.tile"),
        VORLA_AT(receiver.inverse_rows[4], "receiver_inverse_rows[1]"),
        VORLA_AT(viewmodel.inverse_rows[4], "viewmodel_inverse_rows[1]"),
        VORLA_AT(viewmodel_clip_rows[4], "viewmodel_clip_rows[1]"),
    };
#undef VORLA_AT
    EXPECT_EQ(block->nested_offsets, cascade) << "separate maps: " << separate;
  }
}

// --- Cascade constants -------------------------------------------------------

// (p, 1) x m for a row-major matrix, divided by w.
std::array<double, 3> transform(const float* m, const std::array<double, 3>& p) {
  // Row vector convention: column c of the matrix makes output c, and elements 12 to 14 hold the
  // translation. The sums run in double, so the helper adds little rounding of its own to the
  // tolerances below. The caller must pass a point whose w is not zero.
  double out[4] = {};
  for (int c = 0; c < 4; ++c) out[c] = p[0] * m[c] + p[1] * m[4 + c] + p[2] * m[8 + c] + m[12 + c];
  return {out[0] / out[3], out[1] / out[3], out[2] / out[3]};
}

// The shader works with positions relative to the camera, which keeps numbers small. The test
// checks that folding the origin into the matrices beforehand gives the same results as
// transforming the absolute point.
TEST(SunCascadeConstants, CameraRelativeValuesMatchTheAbsoluteOnes) {
  const SunMapCascade cascades[2] = {light_cascade(1.0f, 1024, 0.5f, 20.0f), light_cascade(0.5f, 512, 20.0f, 80.0f)};
  sun::SunMapLayout layout;
  layout.count = 2;
  // A placement is the x, y and size of a cascade's tile. The second map sits to the right of the
  // first, so its tile row below reads 1024, 0, 512, 512.
  layout.placements[0] = {0, 0, 1024};
  layout.placements[1] = {1024, 0, 512};
  const sun::Float3 origin = {100.0f, -20.0f, 50.0f};
  SunBlock block{};
  ASSERT_TRUE(sun::fill_sun_cascade_constants(block, cascades, 2, layout, test_view(), origin, 0.25f));

  const std::array<double, 3> relative_points[] = {{0.0, 0.0, 0.0}, {-96.0, 25.0, -44.0}, {3.0, -1.5, 7.0}};
  for (const std::array<double, 3>& p : relative_points) {
    // For the second point, (-96, 25, -44) plus the origin (100, -20, 50) gives the absolute point
    // (4, 5, 6). The first point is the camera itself, so it tests the constant terms alone.
    const std::array<double, 3> absolute = {p[0] + origin[0], p[1] + origin[1], p[2] + origin[2]};
    // The view depth: minus the view-space z of the absolute point.
    const std::array<double, 3> in_view = transform(test_view().data(), absolute);
    // camera_distance is a plane equation over the relative point: three weights and a constant
    // that already contains the origin's part. The sign is flipped against view z, so depth grows
    // in front of the camera.
    const float* d = block.camera_distance;
    EXPECT_NEAR(p[0] * d[0] + p[1] * d[1] + p[2] * d[2] + d[3], -in_view[2], 1e-3);
    for (int i = 0; i < 2; ++i) {
      const std::array<double, 3> expected = transform(cascades[i].light_matrix, absolute);
      const std::array<double, 3> relative = transform(block.cascades[i].light_relative, p);
      for (int k = 0; k < 3; ++k) EXPECT_NEAR(relative[k], expected[k], 1e-4) << "cascade " << i;
    }
  }
  // Two slopes combine into one length: the root of 0.0001 + 0.000016 is about 0.01077. The bias
  // of 0.25 passed above is scaled by it, giving about 0.00269 in light depth. Both cascades
  // expect the same value, as their differing x and y scales don't enter it.
  const float g = std::sqrt(0.01f * 0.01f + 0.004f * 0.004f);  // light depth per metre
  struct Row {
    int cascade;
    float parameters[4], softness[4], transition[4], tile[4];
  };
  // Softness holds map texels per world unit in x and y: light space spans 2 units over the map,
  // so a scale is multiplied by half the resolution. For cascade 0 that is 0.02 * 512 = 10.24, for
  // cascade 1 0.01 * 256 = 2.56. The transition starts at nine tenths of the far depth, 18 of 20
  // and 72 of 80, and ends at the far depth.
  const Row rows[] = {
      {0,
       {g * 0.25f, 0.5f, 20.0f, 0.0f},
       {g, 0.02f * 512.0f, 0.05f * 512.0f, 0.00465f},
       {18.0f, 20.0f, 0.0f, 0.0f},
       {0.0f, 0.0f, 1024.0f, 1024.0f}},
      {1,
       {g * 0.25f, 20.0f, 80.0f, 0.0f},
       {g, 0.01f * 256.0f, 0.025f * 256.0f, 0.00465f},
       {72.0f, 80.0f, 0.0f, 0.0f},
       {1024.0f, 0.0f, 512.0f, 512.0f}},
  };
  for (const Row& row : rows) {
    const sun::SunCascadeConstants& c = block.cascades[row.cascade];
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(c.parameters[k], row.parameters[k], 1e-5) << row.cascade << " parameters " << k;
      EXPECT_NEAR(c.softness[k], row.softness[k], 1e-3) << row.cascade << " softness " << k;
      EXPECT_NEAR(c.transition[k], row.transition[k], 1e-5) << row.cascade << " transition " << k;
      EXPECT_EQ(c.tile[k], row.tile[k]) << row.cascade << " tile " << k;
    }
    // The inverse takes light space back.
    const std::array<double, 3> there = transform(cascades[row.cascade].light_matrix, {1.0, 2.0, 3.0});
    // inverse_light returns absolute world positions, unlike light_relative, which takes
    // camera-relative ones. Had it been the inverse of the relative matrix, this point would come
    // back shifted by the origin, as (-99, 22, -47).
    const std::array<double, 3> back = transform(c.inverse_light, there);
    EXPECT_NEAR(back[0], 1.0, 1e-3);
    EXPECT_NEAR(back[1], 2.0, 1e-3);
    EXPECT_NEAR(back[2], 3.0, 1e-3);
  }
  // Two cascades fill the last two with copies of the first.
  for (int i = 2; i < 4; ++i) EXPECT_EQ(std::memcmp(&block.cascades[i], &block.cascades[0], sizeof(block.cascades[0])), 0);
}

TEST(SunCascadeConstants, RefusesMatricesItCannotUse) {
  sun::SunMapLayout layout;
  layout.count = 1;
  layout.placements[0] = {0, 0, 256};
  const sun::Float3 origin = {0.0f, 0.0f, 0.0f};
  SunBlock block{};
  const SunMapCascade good = light_cascade(1.0f, 256, 1.0f, 10.0f);
  // The unchanged input must succeed first. Each refusal below differs from it in one argument, so
  // a false result can be put down to that argument.
  ASSERT_TRUE(sun::fill_sun_cascade_constants(block, &good, 1, layout, test_view(), origin, 0.0f));

  SunMapCascade singular = good;
  // A matrix that flattens a world direction has no inverse, so inverse_light could not be filled.
  singular.light_matrix[0] = singular.light_matrix[2] = 0.0f;  // no x column
  EXPECT_FALSE(sun::fill_sun_cascade_constants(block, &singular, 1, layout, test_view(), origin, 0.0f));
  sun::Matrix4f view = test_view();
  // Element 14 is the z translation of the view. One infinite term there would spread into the
  // camera distance and every depth computed from it.
  view[14] = INFINITY;
  EXPECT_FALSE(sun::fill_sun_cascade_constants(block, &good, 1, layout, view, origin, 0.0f));
  EXPECT_FALSE(sun::fill_sun_cascade_constants(block, &good, 0, layout, test_view(), origin, 0.0f));
  const sun::Float3 lost = {NAN, 0.0f, 0.0f};
  EXPECT_FALSE(sun::fill_sun_cascade_constants(block, &good, 1, layout, test_view(), lost, 0.0f));
}

TEST(SunForwardRules, RigidViewsAndOriginsThatSurviveFloats) {
  const ir::EffectMatrix rigid = test_view();
  EXPECT_TRUE(sun::sun_view_rigid(rigid));
  struct Case {
    const char* name;
    size_t element;
    float value;
  };
  // Each case spoils one element: 0 breaks a row's length, 1 the right angles, 3 and 15 the last
  // column that must stay 0, 0, 0, 1. The NaN case guards against a check written so that a failed
  // comparison counts as a pass.
  const Case bent[] = {{"scaled", 0, rigid[0] * 2.0f}, {"sheared", 1, 0.01f}, {"projective", 3, 0.1f},
                       {"w scale", 15, 2.0f},          {"nan", 5, NAN}};
  for (const Case& c : bent) {
    ir::EffectMatrix v = rigid;
    v[c.element] = c.value;
    EXPECT_FALSE(sun::sun_view_rigid(v)) << c.name;
  }
  ir::EffectMatrix mirrored = rigid;
  // Negating the third row keeps all rows at unit length and at right angles, but turns the
  // determinant from 1 to -1. Tests of length and angle alone would accept this view, so
  // handedness has to be checked as well.
  for (size_t j = 0; j < 3; ++j) mirrored[8 + j] = -mirrored[8 + j];
  EXPECT_FALSE(sun::sun_view_rigid(mirrored));

  sun::Float3 out{};
  // An origin need not be exactly representable: 1.0000001 is rounded by about 2e-8 and still
  // accepted.
  const double accepted[3] = {1.0000001, -250000.0, 0.0};
  EXPECT_TRUE(sun::sun_origin_as_float(accepted, out));
  EXPECT_EQ(out[0], 1.0000001f);
  // 16777217 is 2^24 + 1, the first whole number a float cannot hold. It would become 16777216 and
  // move the camera by a full unit, so it is refused.
  const double rounded[3] = {16777217.0, 0.0, 0.0};
  EXPECT_FALSE(sun::sun_origin_as_float(rounded, out));
  const double infinite[3] = {0.0, INFINITY, 0.0};
  EXPECT_FALSE(sun::sun_origin_as_float(infinite, out));
  // Finite as a double, but above the largest float of about 3.4e38, so checking the double alone
  // for infinity is not enough.
  const double beyond_float[3] = {0.0, 0.0, 1e39};
  EXPECT_FALSE(sun::sun_origin_as_float(beyond_float, out));
}

// --- Preparation on a probe session ------------------------------------------

class SunForwardTest : public testing::RendererFixture {
 protected:
  void SetUp() override {
    RendererFixture::SetUp();
    log_at(3, "AllowCpuDevice=1\r\n");
    Access::set_effect_option(*renderer_, 1);
    ASSERT_TRUE(renderer_->initialize_session(64, 64, nullptr)) << log();
    batches_ = testing::caster_batches(*renderer_);
  }

  // Mode 0 publishes both cascades in one atlas image, mode 1 as separate maps. The tests assert
  // the resulting layout before relying on it.
  std::shared_ptr<Context> maps(uint8_t mode = 0) { return testing::publish_maps(*renderer_, batches_, mode); }
  static Request request_for(const std::shared_ptr<Context>& context) {
    return testing::forward_request(context, 64.0f, 48.0f);
  }
  const PrimitiveRenderer::SunForwardState& state() const { return *Access::sun_forward(*renderer_); }

  std::vector<Batch> batches_;
};

TEST_F(SunForwardTest, PreparationFillsTheBlockAndBindsTheMaps) {
  const std::shared_ptr<Context> atlas = maps(0);
  ASSERT_NE(atlas, nullptr) << log();
  ASSERT_TRUE(atlas->layout.atlas);
  const Request request = request_for(atlas);
  const std::shared_ptr<Forward> context = renderer_->prepare_sun_forward(request);
  ASSERT_NE(context, nullptr) << log();
  EXPECT_EQ(context->maps, atlas);
  EXPECT_EQ(context->session, renderer_->session_id());
  EXPECT_EQ(context->colour.image, Access::current_binding(*renderer_)->color.image);
  ASSERT_NE(context->storage, nullptr);
  EXPECT_FALSE(context->storage->layout->four_maps);
  EXPECT_EQ(context->storage->constants->logical_bytes, 1344u);

  SunBlock block{};
  std::memcpy(&block, context->storage->constants->mapped, sizeof(block));
  SunBlock expected{};
  // The origin and the bias of 0.01 must equal what forward_request puts into the request. The
  // arithmetic is covered by the cascade tests above; this comparison shows that preparation hands
  // over the right inputs.
  const sun::Float3 origin = {1.0f, 2.0f, 3.0f};
  ASSERT_TRUE(sun::fill_sun_cascade_constants(expected, atlas->cascades.data(), 2, atlas->layout, request.matrix,
                                              origin, 0.01f));
  EXPECT_EQ(std::memcmp(block.cascades, expected.cascades, sizeof(block.cascades)), 0);
  EXPECT_EQ(std::memcmp(block.camera_distance, expected.camera_distance, sizeof(block.camera_distance)), 0);
  EXPECT_EQ(block.parameters[0], 0.75f);
  EXPECT_EQ(block.parameters[1], 0.0f);
  EXPECT_EQ(block.parameters[2], 0.02f);
  EXPECT_EQ(block.parameters[3], 2.0f);
  // The comparison covers the first sizeof(block.receiver) bytes of the request's camera, so those
  // fields must stay at its start and in the same order as in the block.
  EXPECT_EQ(std::memcmp(&block.receiver, &request.camera.camera, sizeof(block.receiver)), 0);
  EXPECT_EQ(block.receiver_mode[0], 0u);
  // The request brings no viewmodel camera, so the block must carry the default one rather than
  // zeros: its y scale is -1 and its depth range ends at 1.
  const sun::SunCameraConstants viewmodel = sun::default_sun_camera();
  EXPECT_EQ(std::memcmp(&block.viewmodel, &viewmodel, sizeof(viewmodel)), 0);
  EXPECT_EQ(block.viewmodel.clip_scale_bias[1], -1.0f);
  EXPECT_EQ(block.viewmodel.depth_range[1], 1.0f);
  EXPECT_EQ(block.viewmodel.control[1], 1u);
  // Storages are reused between contexts, so parts this path has no values for must be written as
  // zero and not keep what an earlier block left there.
  for (float value : block.inverse_camera_relative) EXPECT_EQ(value, 0.0f);
  for (float value : block.model_shadow) EXPECT_EQ(value, 0.0f);
  // The maps wait in the depth read-only layout for the fragment stage.
  EXPECT_EQ(atlas->storage->images[0]->subresource_states.at(0).layout,
            static_cast<uint32_t>(VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL));
  renderer_->submit_and_wait();
}

TEST_F(SunForwardTest, RefusalsAreSilentAndLeaveNoContext) {
  const std::shared_ptr<Context> atlas = maps(0);
  ASSERT_NE(atlas, nullptr) << log();
  const Request base = request_for(atlas);
  // The context is dropped at once, which frees its storage. The refusals below therefore can't
  // come from a full pool.
  ASSERT_NE(renderer_->prepare_sun_forward(base), nullptr) << log();

  struct Case {
    const char* name;
    void (*change)(Request&);
  };
  const Case cases[] = {
      {"no maps", [](Request& r) { r.sun_maps.reset(); }},
      {"unpublished maps",
       [](Request& r) {
         // The maps are shared with the base request and the other cases, so the case alters a
         // copy of the context and points its own request at that.
         auto copy = std::make_shared<Context>(*r.sun_maps);
         copy->generation = 0;
         r.sun_maps = copy;
       }},
      {"maps of another session",
       [](Request& r) {
         auto copy = std::make_shared<Context>(*r.sun_maps);
         copy->session += 1;
         r.sun_maps = copy;
       }},
      {"maps without a request",
       [](Request& r) {
         auto copy = std::make_shared<Context>(*r.sun_maps);
         copy->receiver_request_id = 0;
         r.sun_maps = copy;
       }},
      {"another receiver", [](Request& r) { r.value = kReceiverIdentity + 1; }},
      {"no receiver", [](Request& r) { r.value = 0; }},
      {"camera kind 1", [](Request& r) { r.camera.camera.kind = 1; }},
      {"camera not admitted", [](Request& r) { r.camera.camera.view_count = 2; }},
      {"viewport past the target", [](Request& r) { r.camera.camera.viewport[0] = 1.0f; }},
      {"viewport below the target", [](Request& r) { r.camera.camera.viewport[3] = 65.0f; }},
      {"negative bias", [](Request& r) { r.values[0] = -0.001f; }},
      {"bias not finite", [](Request& r) { r.values[0] = INFINITY; }},
      {"strength past one", [](Request& r) { r.values[1] = 1.01f; }},
      {"strength not finite", [](Request& r) { r.values[1] = NAN; }},
      {"view not rigid", [](Request& r) { r.matrix[0] *= 1.5f; }},
      {"origin lost in a float", [](Request& r) { r.camera.origin[0] = 16777217.0; }},
  };
  // A refusal is an ordinary outcome for the caller and must not fill the log, so the number of
  // matching lines has to stay the same through all cases.
  const size_t lines_before = testing::count_lines(log(), "Forward Sun");
  for (const Case& c : cases) {
    // Starts from the base again in each round, so that changes don't add up and a refusal belongs
    // to the named case.
    Request request = base;
    c.change(request);
    EXPECT_EQ(renderer_->prepare_sun_forward(request), nullptr) << c.name;
  }
  EXPECT_EQ(testing::count_lines(log(), "Forward Sun"), lines_before);

  Request near_one = base;
  near_one.camera.origin[0] = 1.0000001;
  EXPECT_NE(renderer_->prepare_sun_forward(near_one), nullptr);
  // Both limits are inclusive: a strength of exactly 1 and a bias of exactly 0 are valid, while
  // 1.01 and -0.001 are refused above.
  Request edge = base;
  edge.values[1] = 1.0f;
  edge.values[0] = 0.0f;
  EXPECT_NE(renderer_->prepare_sun_forward(edge), nullptr);
  renderer_->submit_and_wait();
}

TEST_F(SunForwardTest, FourStoragesAtMostAndAFreeOneOfTheOtherLayoutGivesWay) {
  const std::shared_ptr<Context> atlas = maps(0);
  ASSERT_NE(atlas, nullptr) << log();
  const Request atlas_request = request_for(atlas);
  // A context keeps its storage occupied for as long as it lives, so holding four of them fills
  // the pool.
  std::vector<std::shared_ptr<Forward>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(renderer_->prepare_sun_forward(atlas_request));
    ASSERT_NE(held.back(), nullptr) << i << log();
  }
  EXPECT_EQ(state().storages.size(), 4u);
  const size_t lines_before = testing::count_lines(log(), "Forward Sun");
  EXPECT_EQ(renderer_->prepare_sun_forward(atlas_request), nullptr);  // all four held
  EXPECT_EQ(testing::count_lines(log(), "Forward Sun"), lines_before);
  renderer_->submit_and_wait();

  // Released atlas storages serve atlas maps again, the same ones.
  const Forward::Storage* first_storage = held.front()->storage.get();
  // Clearing the contexts frees the storages without removing them from the pool. The raw pointer
  // taken before does not keep its storage occupied, and the next preparation must return that
  // same one instead of building another.
  held.clear();
  const std::shared_ptr<Forward> again = renderer_->prepare_sun_forward(atlas_request);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->storage.get(), first_storage);

  // Separate maps need a set of four samplers: a free atlas storage makes room.
  const std::shared_ptr<Context> separate = maps(1);
  ASSERT_NE(separate, nullptr) << log();
  ASSERT_FALSE(separate->layout.atlas);
  // At this point one atlas storage is held by the context above and three are free. The pool is
  // at its limit of four, so a free one has to be replaced: the count stays at four, with one of
  // them now for separate maps.
  const std::shared_ptr<Forward> four = renderer_->prepare_sun_forward(request_for(separate));
  ASSERT_NE(four, nullptr) << log();
  EXPECT_TRUE(four->storage->layout->four_maps);
  EXPECT_NE(four->storage->layout, again->storage->layout);
  EXPECT_EQ(state().storages.size(), 4u);
  size_t four_map_storages = 0;
  for (const auto& storage : state().storages) four_map_storages += storage->layout->four_maps ? 1 : 0;
  EXPECT_EQ(four_map_storages, 1u);
  EXPECT_NE(state().layouts[0], nullptr);
  EXPECT_NE(state().layouts[1], nullptr);
  renderer_->submit_and_wait();

  // The session's teardown empties the pool and drops both layouts.
  renderer_->release_sun_forward_pool();
  // Two contexts are still alive here, yet the pool must let go of its storages. Emptying it does
  // not wait for the holders.
  EXPECT_TRUE(state().storages.empty());
  EXPECT_TRUE(state().variants.empty());
  EXPECT_EQ(state().layouts[0], nullptr);
  EXPECT_EQ(state().layouts[1], nullptr);
}

}  // namespace
}  // namespace vorla::vk
