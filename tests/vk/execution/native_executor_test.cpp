// The native executor on lavapipe: creations sent to the back end directly
// (the IR's validation would refuse some of these inputs before they reach
// it) and through the real client and session.

#include "runtime/vk/execution/native_executor.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/session.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "runtime/vk/shader23_resources.h"
#include "tests/vk/execution/backend_test_support.h"
#include "tests/vk/execution/native_backend_fixture.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution {
namespace {

using testing::operation;
using testing::thrown_text;
using testing::valid_policy;

// Sends input-layout creations and sampled bindings to the back end and checks what it publishes,
// counts or refuses, along with the sampler-state and vertex-format conversions. A fixture test
// builds an IR command on the stack, wraps it with operation and hands it to run, so the reply or
// the thrown text comes straight from the back end. It then reads the registry or the renderer to
// see what the command left behind. Creations carry a lease for the new resource in the packet.
// The last test goes the longer way, through a client and a session of its own.
class NativeExecutorTest : public testing::NativeBackendFixture {
 protected:
  // A layout creation whose packet carries the layout's own lifetime.
  ir::Reply create_layout(std::uint64_t id, const std::vector<ir::InputElement>& elements, bool with_lifetime = true) {
    // The command only borrows the caller's element array, so elements must outlive run. The lease
    // is a local: after return the test holds no handle on the layout, and a later publication may
    // sweep its entry.
    ir::CreateInputLayout create;
    create.header = header();
    create.resource = layout_ref(id);
    create.elements = elements.data();
    create.element_count = static_cast<std::uint32_t>(elements.size());
    const std::shared_ptr<ResourceLease> lease = make_resource_lease(create.resource);
    return run(operation(create), with_lifetime ? std::span(&lease, 1) : std::span<const std::shared_ptr<ResourceLease>>());
  }

  static ir::ResourceRef layout_ref(std::uint64_t id) {
    return {kSession, id, 1, 1, ir::ResourceKind::InputLayout};
  }

  // Takes the type as a raw byte so that a test can pass a value with no declared format, such as
  // 15.
  static ir::InputElement element(std::uint8_t stream, std::uint8_t location, std::uint8_t type, std::uint32_t offset) {
    return {stream, location, static_cast<ir::ValueType>(type), offset};
  }

};

TEST_F(NativeExecutorTest, InputLayoutRefusalsThrowTheirTextsAndPublishNothing) {
  std::vector<ir::InputElement> seventeen;
  // Stream and location wrap at 16, so the last element, i = 16, lands on stream 0, location 0 at
  // offset 16, just behind the 16-byte element of i = 0. Each field stays in range and only the
  // count is too large.
  for (std::uint8_t i = 0; i < 17; ++i) seventeen.push_back(element(i % 16, i % 16, 3, 16u * (i / 16)));
  // Each row has one thing wrong: the count, then an undeclared type behind a valid first element,
  // then a valid layout sent without its lease.
  const struct {
    std::vector<ir::InputElement> elements;
    bool with_lifetime;
    const char* text;
  } cases[] = {
      {seventeen, true, "Native input declaration exceeds sixteen attributes"},
      {{element(0, 0, 2, 0), element(0, 1, 15, 12)}, true, "Native input format is unsupported"},
      {{element(0, 0, 2, 0)}, false, "Native input creation lacks source lifetime"},
  };
  std::uint64_t id = 1;
  for (const auto& entry : cases) {
    EXPECT_EQ(thrown_text([&] { create_layout(id, entry.elements, entry.with_lifetime); }), entry.text);
    // The lookup must fail as well, which shows that the creation threw before an entry was
    // registered. A fresh id per row keeps one row from hiding what another left.
    EXPECT_ANY_THROW(backend->resources().resolve_native_resource(layout_ref(id), false)) << entry.text;
    ++id;
  }
}

TEST_F(NativeExecutorTest, AnEmptyInputLayoutAnswersThreeAndIsNotPublished) {
  // With no elements the refusal comes back as a reply status, unlike the refusals above, which
  // throw.
  EXPECT_EQ(create_layout(4, {}).status, ir::kReplyBackendRefusal);
  EXPECT_ANY_THROW(backend->resources().resolve_native_resource(layout_ref(4), false));
}

TEST_F(NativeExecutorTest, AnInputLayoutIsPublishedWithItsNativeAttributesAndAccountedBytes) {
  // Position at register 0 of stream 0, a SHORT2N pair at register 5 of stream 1.
  const std::vector<ir::InputElement> elements = {element(0, 0, 2, 0), element(1, 5, 9, 4)};
  const ir::Reply reply = create_layout(5, elements);
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  // get_if gives null when the reply holds another alternative, so the assertion below guards the
  // dereference.
  const auto* info = std::get_if<ir::ResourceInfo>(&reply.result);
  ASSERT_NE(info, nullptr);
  // Eight bytes for each of the two elements plus a fixed 352, 368 in all.
  EXPECT_EQ(info->byte_extent, 2u * 8u + 352u);

  const NativeResourceRecord& record = backend->resources().resolve_native_resource(layout_ref(5), false);
  ASSERT_EQ(record.attributes.size(), 2u);
  EXPECT_EQ(record.attributes[1].location, 5);
  ASSERT_NE(record.input, nullptr);
  ASSERT_EQ(record.input->attribute_count, 2u);
  EXPECT_EQ(record.input->attributes[0].format, static_cast<std::uint32_t>(VK_FORMAT_R32G32B32_SFLOAT));
  EXPECT_EQ(record.input->attributes[1].format, static_cast<std::uint32_t>(VK_FORMAT_R16G16_SNORM));
  EXPECT_EQ(record.input->attributes[1].binding, 1u);
  EXPECT_EQ(record.input->attributes[1].location, 5u);
  EXPECT_EQ(record.input->attributes[1].offset, 4u);
  // One bit per location: bit 0 for the position and bit 5 for the pair, 0x01 + 0x20 = 0x21.
  EXPECT_EQ(record.input->location_mask, 0x21u);
}

TEST_F(NativeExecutorTest, EqualSampledBindingsBindOncePerFrame) {
  ir::CreateImage create;
  create.header = header();
  create.resource = {kSession, 40, 1, 1, ir::ResourceKind::Image};
  create.description.width = 4;
  create.description.height = 4;
  create.description.usage = kDefaultSemanticUsage;
  // Held to the end of the test, so the image stays wanted through all the binds that name it.
  const std::shared_ptr<ResourceLease> lease = make_resource_lease(create.resource);
  ASSERT_EQ(run(operation(create), std::span(&lease, 1)).status, ir::kReplySuccess) << log();

  ir::BindSamples bind;
  bind.header = header();
  // Bits 0 and 2 select samples[0] and samples[2]. Slot 0 has a real image and slot 2 names none,
  // so both kinds of slot take part in the comparison.
  bind.slot_mask = 0b101;
  bind.samples[0].image = create.resource;
  bind.samples[2].missing_image_fallback = 2;  // black
  bind.samples[2].state_flags = 1;             // cube
  vk::PrimitiveRenderer& renderer = backend->renderer();
  // The checks below count from this value, so binds made during set-up don't matter.
  const std::uint64_t before = renderer.texture_descriptor_binds();
  run(operation(bind));
  // No command here began a recording, so the bind must have opened it itself.
  EXPECT_TRUE(renderer.recording());
  EXPECT_EQ(renderer.texture_descriptor_binds(), before + 1);
  run(operation(bind));
  EXPECT_EQ(renderer.texture_descriptor_binds(), before + 1);

  // A changed sampler binds again.
  bind.samples[0].mag_filter = 1;
  run(operation(bind));
  EXPECT_EQ(renderer.texture_descriptor_binds(), before + 2);

  // The same slots in a new frame bind again.
  ir::Recording submit;
  submit.header = header();
  // Ends the frame being recorded. Vulkan keeps bound descriptor sets per command buffer, so the
  // next frame can't rely on the last bind even though the slots are equal.
  submit.action = 1;
  run(operation(submit));
  run(operation(bind));
  EXPECT_EQ(renderer.texture_descriptor_binds(), before + 3);
  run(operation(bind));
  EXPECT_EQ(renderer.texture_descriptor_binds(), before + 3);
}

// A stage's key is made again only when its sampler fields change, not when
// its image alone does; a change of both must reach the binding.
TEST_F(NativeExecutorTest, ASlotChangingImageAndSamplerTogetherBindsTheNewSampler) {
  // Keeps a lease for both images, since a dropped one could be swept while later binds still name
  // it.
  std::vector<std::shared_ptr<ResourceLease>> held;
  const auto image = [&](std::uint64_t id) {
    ir::CreateImage create;
    create.header = header();
    create.resource = {kSession, id, 1, 1, ir::ResourceKind::Image};
    create.description.width = 4;
    create.description.height = 4;
    create.description.usage = kDefaultSemanticUsage;
    held.push_back(make_resource_lease(create.resource));
    // The span points into held, which doesn't grow until run has returned.
    EXPECT_EQ(run(operation(create), std::span(&held.back(), 1)).status, ir::kReplySuccess) << log();
    return create.resource;
  };
  const ir::ResourceRef first = image(40);
  const ir::ResourceRef second = image(41);
  ir::BindSamples bind;
  bind.header = header();
  bind.slot_mask = 1;
  // Changes only the image and the address mode of slot 0, binds, and returns the descriptor set
  // now current. No submit comes between the calls, so the handles belong to one frame and can be
  // compared.
  const auto set_of = [&](const ir::ResourceRef& resource, std::uint8_t address) {
    bind.samples[0].image = resource;
    bind.samples[0].address_u = address;
    run(operation(bind));
    return vk::PrimitiveRendererTestAccess::active_frame(backend->renderer()).current_set;
  };
  const VkDescriptorSet first_wrapped = set_of(first, 0);
  const VkDescriptorSet second_wrapped = set_of(second, 0);
  EXPECT_NE(first_wrapped, second_wrapped);
  // Both fields change here. If only the new image were noticed, the old sampler key would be used
  // and this would return first_wrapped.
  const VkDescriptorSet first_clamped = set_of(first, 2);
  EXPECT_NE(first_clamped, first_wrapped) << "the image and the address mode changed together";
  // Going back to earlier combinations must give the earlier sets: first with both fields
  // changing, then with the image alone, then with the sampler alone.
  EXPECT_EQ(set_of(second, 0), second_wrapped);
  EXPECT_EQ(set_of(first, 0), first_wrapped);
  EXPECT_EQ(set_of(first, 2), first_clamped);
}

TEST_F(NativeExecutorTest, SampledBindingsWithoutASessionFailToBeginRecording) {
  // A renderer of its own, never initialized, takes the place of the fixture's, and the executor
  // is called directly, so the failure comes from beginning the recording.
  vk::PrimitiveRenderer renderer;
  Resources resources{renderer};
  NativeExecutor executor(renderer, resources);
  ir::BindSamples bind;
  bind.header = header();
  EXPECT_EQ(thrown_text([&] { executor.execute_sampled_bindings(bind); }),
            "Native sampled binding begin recording failed");
}

TEST(SemanticSamplerState, SlotWordsGoToTheirSemanticFields) {
  ir::SampleBinding binding;
  binding.address_u = 3;
  binding.address_v = 2;
  binding.min_filter = 2;
  binding.mag_filter = 1;
  binding.mip_filter = 2;
  binding.border_color = 0xFF00FF00u;
  binding.max_mip_level = 3;
  // The three state words hold 4, 5 and 6, so an exchange between texture_lod, reserved and
  // level_count would show.
  binding.state_word = 4;
  binding.state_word2 = 5;
  binding.state_word3 = 6;
  binding.max_anisotropy = 8;
  binding.mip_lod_bias = -0.5f;
  // The two bytes of the flags go to different fields: 0x0100 must give depth_compare 1 and
  // cube_image 0, while a value of 1 would mark a cube.
  binding.state_flags = 0x0100;
  binding.state_flag_byte = 7;
  const vk::SemanticSamplerState state = semantic_sampler_state(binding);
  EXPECT_EQ(state.address_u, 3);
  EXPECT_EQ(state.address_v, 2);
  EXPECT_EQ(state.min_filter, 2);
  EXPECT_EQ(state.mag_filter, 1);
  EXPECT_EQ(state.mip_filter, 2);
  EXPECT_EQ(state.border_color, 0xFF00FF00u);
  EXPECT_EQ(state.max_mip_level, 3u);
  EXPECT_EQ(state.texture_lod, 4u);
  EXPECT_EQ(state.reserved, 5u);
  EXPECT_EQ(state.level_count, 6u);
  EXPECT_EQ(state.max_anisotropy, 8u);
  EXPECT_EQ(state.mip_lod_bias, -0.5f);
  EXPECT_EQ(state.cube_image, 0);
  EXPECT_EQ(state.depth_compare, 1);
  EXPECT_EQ(state.reserved_byte, 7);
}

TEST(InputValueFormat, EveryDeclaredTypeHasItsFormatAndOthersNone) {
  // The position in this table is the type's value, so the order of the entries matters: entry 9
  // is the SHORT2N pair.
  const VkFormat expected[] = {
      VK_FORMAT_R32_SFLOAT,          VK_FORMAT_R32G32_SFLOAT,        VK_FORMAT_R32G32B32_SFLOAT,
      VK_FORMAT_R32G32B32A32_SFLOAT, VK_FORMAT_B8G8R8A8_UNORM,       VK_FORMAT_R8G8B8A8_USCALED,
      VK_FORMAT_R16G16_SSCALED,      VK_FORMAT_R16G16B16A16_SSCALED, VK_FORMAT_R8G8B8A8_UNORM,
      VK_FORMAT_R16G16_SNORM,        VK_FORMAT_R16G16B16A16_SNORM,   VK_FORMAT_R16G16_UNORM,
      VK_FORMAT_R16G16B16A16_UNORM,  VK_FORMAT_R16G16_SFLOAT,        VK_FORMAT_R16G16B16A16_SFLOAT,
  };
  // The type is widened to int in the message because a std::uint8_t would print as a character.
  for (std::uint8_t type = 0; type < std::size(expected); ++type)
    EXPECT_EQ(input_value_format(static_cast<ir::ValueType>(type)), static_cast<std::uint32_t>(expected[type]))
        << int{type};
  // 15 is the first value past the table and 255 the largest a byte can hold. Both give 0, which
  // is also VK_FORMAT_UNDEFINED.
  EXPECT_EQ(input_value_format(static_cast<ir::ValueType>(15)), 0u);
  EXPECT_EQ(input_value_format(static_cast<ir::ValueType>(255)), 0u);
}

// The whole path: the client's creation crosses the session to the back end
// and comes back with the accounted bytes.
TEST_F(NativeExecutorTest, TheClientCreatesAnInputLayoutThroughTheSession) {
  // Declared before the client, which keeps a pointer to it, so the client is destroyed first.
  ir::Session session(testing::worker_session_config());
  ir::Client client(&session, nullptr);
  ASSERT_EQ(testing::initialize_session(client).status, ir::kReplySuccess) << log();
  // The four-float element fills bytes 0 to 15, so the colour starts at 16.
  const ir::InputElement elements[] = {element(0, 0, 3, 0), element(0, 1, 4, 16)};
  const std::shared_ptr<InputLayout> layout = client.ir_create_input_layout(elements, 2);
  ASSERT_NE(layout, nullptr) << log();
  EXPECT_FALSE(session.has_failed());
}

}  // namespace
}  // namespace vorla::execution
