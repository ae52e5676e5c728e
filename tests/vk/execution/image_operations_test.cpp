// The back end's image operations on lavapipe, driven by the real IR client
// through the session and context in Worker and Inline mode.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/ir/stream/session.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "tests/support/test_window.h"
#include "tests/vk/execution/backend_test_support.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution {
namespace {

using ir::ExecutionMode;
using ir::Operation;
using testing::operation;
using testing::thrown_text;
using testing::valid_policy;

// Four bytes per pixel, distinct per pixel and per call.
std::vector<std::uint8_t> pattern(std::uint32_t width, std::uint32_t height, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * 4);
  // Values wrap at 256. Successive pixels start 28 apart, so pixels repeat only after 64 of them,
  // more than the 32 of the largest image filled this way.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
  return bytes;
}

class ImageOperations : public vk::testing::RendererFixture, public ::testing::WithParamInterface<ExecutionMode> {
 protected:
  void SetUp() override { log_at(3, "AllowCpuDevice=1\r\n"); }
  void TearDown() override {
    // The client holds a plain pointer to the session, so it has to go first.
    client.reset();
    session.reset();
    // The log is printed before the base fixture tears down, and only for a failed test.
    if (HasFailure()) std::printf("%s\n", log().c_str());
    RendererFixture::TearDown();
  }

  // Separate from start() because the display test must register its window with the session
  // before Initialize is sent.
  void open() {
    ir::SessionConfig c;
    c.mode = GetParam();
    c.payload_budget = 0x8000000;
    c.backend_factory = create_vulkan_backend;
    session = std::make_unique<ir::Session>(c);
    client = std::make_unique<ir::Client>(session.get(), nullptr);
  }

  void start(const ir::PresentationHostToken& token = {}) {
    // Keeps a session the test has already opened, so that a token registered with it stays
    // meaningful.
    if (!session) open();
    ir::Initialize init;
    init.header = client->next_command_header();
    init.width = 64;
    init.height = 48;
    init.presentation.host_surface = token;
    init.execution_policy = valid_policy();
    // In a helper, ASSERT returns from the helper only; the calling test goes on after a failure
    // here.
    ASSERT_EQ(client->submit_sync(operation(init), {}).status, ir::kReplySuccess) << log();
  }

  std::shared_ptr<Image> image(std::uint32_t width, std::uint32_t height,
                               ir::ImageFormat format = ir::ImageFormat::A8R8G8B8) {
    ir::ImageDescription description;
    description.width = width;
    description.height = height;
    description.format = format;
    description.usage = kDefaultSemanticUsage;  // sampled, transfer source and destination
    return client->ir_create_image(description);
  }

  bool upload(Image& target, const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height,
              std::uint32_t row_bytes) {
    ir::ImageSubresourceUpload entry;
    entry.width = width;
    entry.height = height;
    entry.row_bytes = row_bytes;
    // The pitch equals the row size, so rows are expected to be packed without gaps.
    entry.row_pitch = row_bytes;
    entry.data = bytes.data();
    entry.byte_count = static_cast<std::uint32_t>(bytes.size());
    const bool sent = client->ir_upload_image(&target, &entry, 1);
    // The upload runs on the consumer; wait for it while the bytes live.
    ir::Inspect inspect;
    inspect.header = client->next_command_header();
    inspect.inspection = ir::kInspectRuntime;
    client->submit_sync(operation(inspect), {});
    // Tells whether the upload was submitted, not whether the pixels arrived; the tests read the
    // image back for that.
    return sent;
  }

  std::vector<std::uint8_t> read(const Image& source, ir::ImageRegion region = {}) {
    ir::Readback readback;
    readback.header = client->next_command_header();
    readback.image = source.resource;
    readback.region = region;
    readback.response_byte_budget = ir::kClientReadbackBudget;
    // The lease is handed over with the command so that the image is retained while the readback
    // uses it.
    const std::shared_ptr<ResourceLease> retained[] = {source.lease};
    const ir::Reply reply = session->round_trip(operation(readback), retained);
    const auto* output = std::get_if<ir::ReadbackOutput>(&reply.result);
    // EXPECT is used because ASSERT cannot appear in a function that returns a value.
    EXPECT_EQ(reply.status, ir::kReplySuccess) << int(reply.error_code) << " " << log();
    // A reply of another kind gives an empty vector, so callers compare the size or the whole
    // contents before indexing.
    if (output == nullptr || !output->bytes) return {};
    return *output->bytes;
  }

  std::shared_ptr<Image> attachment(std::uint32_t width, std::uint32_t height) {
    ir::ImageDescription description;
    description.width = width;
    description.height = height;
    description.format = ir::ImageFormat::A8R8G8B8;
    // The default usage lacks the colour attachment bit, without which the image could not be a
    // clear target.
    description.usage = kDefaultSemanticUsage | ir::kImageUsageColorAttachment;
    return client->ir_create_image(description);
  }

  // A colour clear of the given rectangles on the colour target.
  ir::Reply clear(const ir::ResourceRef& target, std::uint32_t color, const std::vector<ir::ClearRect>& rects,
                  const std::shared_ptr<ResourceLease>& lease) {
    ir::Clear clear;
    clear.header = client->next_command_header();
    clear.clear_color = 1;
    clear.color = color;
    // The command points into the caller's vector, which must live until the round trip returns.
    clear.rects = rects.data();
    clear.rect_count = static_cast<std::uint32_t>(rects.size());
    clear.targets.color = target;
    const std::shared_ptr<ResourceLease> retained[] = {lease};
    // The backbuffer is cleared with a null lease; an empty list is then sent instead of a list
    // holding a null pointer.
    return session->round_trip(operation(clear), lease ? RetainedLeases(retained) : RetainedLeases{});
  }

  ir::RuntimeSnapshot runtime() {
    ir::Inspect inspect;
    inspect.header = client->next_command_header();
    inspect.inspection = ir::kInspectRuntime;
    const ir::Reply reply = session->round_trip(operation(inspect), {});
    const auto* snapshot = std::get_if<ir::RuntimeSnapshot>(&reply.result);
    // If the reply holds something else, a default snapshot comes back, and the identity
    // comparisons in the tests are what would expose it.
    return snapshot ? *snapshot : ir::RuntimeSnapshot{};
  }

  std::unique_ptr<ir::Session> session;
  // Declared after the session, so it is also destroyed before it when members go in reverse
  // order.
  std::unique_ptr<ir::Client> client;
};

// Pixels of a B8G8R8A8 readback, compared by their colour bytes only when
// the target keeps no alpha.
void expect_pixels(const std::vector<std::uint8_t>& bytes, std::uint32_t width, std::uint32_t height,
                   const std::function<std::uint32_t(std::uint32_t, std::uint32_t)>& expected,
                   std::uint32_t mask = 0xFFFFFFFFu) {
  ASSERT_EQ(bytes.size(), std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      std::uint32_t pixel = 0;
      // The bytes are in B, G, R, A order, so on a little-endian machine the word reads as
      // 0xAARRGGBB, the same form as the clear colours.
      std::memcpy(&pixel, bytes.data() + (std::size_t{y} * width + x) * 4, 4);
      // Stops at the first differing pixel, which keeps a wrong image from printing a line for
      // each pixel.
      ASSERT_EQ(pixel & mask, expected(x, y) & mask) << x << "," << y;
    }
  }
}

// Runs each test below once per mode, with the mode's name as the suffix.
INSTANTIATE_TEST_SUITE_P(Modes, ImageOperations, ::testing::Values(ExecutionMode::Worker, ExecutionMode::Inline),
                         [](const auto& info) { return info.param == ExecutionMode::Worker ? "Worker" : "Inline"; });

TEST_P(ImageOperations, UploadedBytesComeBackWholeAndInRegions) {
  start();
  auto target = image(8, 4);
  ASSERT_NE(target, nullptr) << log();
  const std::vector<std::uint8_t> bytes = pattern(8, 4, 3);
  // A row is 8 pixels of 4 bytes, hence 32.
  ASSERT_TRUE(upload(*target, bytes, 8, 4, 32)) << log();

  EXPECT_EQ(read(*target), bytes) << "width and height 0 read the whole level";

  ir::ImageRegion region;
  region.x = 2;
  region.y = 1;
  region.width = 3;
  region.height = 2;
  const std::vector<std::uint8_t> part = read(*target, region);
  ASSERT_EQ(part.size(), 3u * 2 * 4);
  for (std::uint32_t row = 0; row < 2; ++row) {
    // The region comes back packed, 12 bytes per row. Its row 0 is compared with the source from
    // byte 1 * 32 + 2 * 4 = 40.
    EXPECT_EQ(std::memcmp(part.data() + row * 12, bytes.data() + (row + 1) * 32 + 2 * 4, 12), 0) << row;
  }
  EXPECT_FALSE(session->has_failed());
}

TEST_P(ImageOperations, EqualSizeTransfersCopyAndOtherSizesBlit) {
  start();
  auto source = image(2, 2);
  const std::vector<std::uint8_t> texels = pattern(2, 2, 40);
  ASSERT_TRUE(upload(*source, texels, 2, 2, 8)) << log();

  auto copy = image(4, 4);
  // Filled with zeros so that pixels outside the copied rectangle have a known value to be checked
  // against.
  ASSERT_TRUE(upload(*copy, std::vector<std::uint8_t>(64, 0), 4, 4, 16));
  ir::Transfer transfer;
  transfer.transfer_kind = ir::kTransferImageBlit;
  transfer.source = source->resource;
  transfer.source_region.width = 2;
  transfer.source_region.height = 2;
  transfer.destination_region.x = 1;
  transfer.destination_region.y = 2;
  transfer.destination_region.width = 2;
  transfer.destination_region.height = 2;
  ASSERT_TRUE(client->ir_transfer(transfer, source->lease, copy.get())) << log();
  const std::vector<std::uint8_t> copied = read(*copy);
  ASSERT_EQ(copied.size(), 64u) << log();
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      const bool inside = x >= 1 && x < 3 && y >= 2;
      const std::uint8_t* pixel = copied.data() + (y * 4 + x) * 4;
      const std::uint8_t zero[4] = {};
      // Inside the rectangle the origin (1, 2) is subtracted: pixel (2, 3) comes from texel (1,
      // 1), at byte 12 of the source.
      const std::uint8_t* expected = inside ? texels.data() + ((y - 2) * 2 + (x - 1)) * 4 : zero;
      EXPECT_EQ(std::memcmp(pixel, expected, 4), 0) << x << "," << y;
    }
  }

  auto blit = image(4, 4);
  // Clears the offset left from the copy; the 2x2 source region stays and is now stretched over
  // all 4x4 pixels.
  transfer.destination_region = {};
  transfer.destination_region.width = 4;
  transfer.destination_region.height = 4;
  transfer.filter = 0;
  ASSERT_TRUE(client->ir_transfer(transfer, source->lease, blit.get())) << log();
  const std::vector<std::uint8_t> blitted = read(*blit);
  ASSERT_EQ(blitted.size(), 64u) << log();
  for (std::uint32_t y = 0; y < 4; ++y) {
    for (std::uint32_t x = 0; x < 4; ++x) {
      // With filter 0 each texel must fill a 2x2 square unblended. Pixel (3, 1) maps to texel (1,
      // 0), at byte 4.
      const std::uint8_t* expected = texels.data() + ((y / 2) * 2 + x / 2) * 4;
      EXPECT_EQ(std::memcmp(blitted.data() + (y * 4 + x) * 4, expected, 4), 0) << x << "," << y;
    }
  }
  EXPECT_FALSE(session->has_failed());
}

TEST_P(ImageOperations, AMisalignedBlockReadbackThrows) {
  start();
  auto compressed = image(8, 8, ir::ImageFormat::Dxt1);
  ASSERT_NE(compressed, nullptr) << log();
  ir::Readback readback;
  readback.header = client->next_command_header();
  readback.image = compressed->resource;
  // DXT1 stores 4x4 texel blocks, so an origin of 2 falls inside a block. Width and height are one
  // full block, which leaves the origin as the only misalignment.
  readback.region.x = 2;
  readback.region.width = 4;
  readback.region.height = 4;
  readback.response_byte_budget = 4096;
  const std::shared_ptr<ResourceLease> retained[] = {compressed->lease};
  // The error has to reach the caller of round_trip as an exception in both modes, including the
  // one where a worker runs the command.
  EXPECT_EQ(thrown_text([&] { session->round_trip(operation(readback), retained); }),
            "Readback block alignment invalid");
}

TEST_P(ImageOperations, ClearsColourTheirRectanglesAndRefuseOnesOutsideTheTarget) {
  start();
  auto target = attachment(8, 4);
  ASSERT_NE(target, nullptr) << log();
  EXPECT_EQ(clear(target->resource, 0x80102030u, {{0, 0, 8, 4}}, target->lease).status, ir::kReplySuccess) << log();
  // Rectangles are left, top, right, bottom with the last two exclusive: {2, 1, 5, 3} covers x 2
  // to 4 and y 1 to 2, and {7, 0, 8, 1} is a single pixel.
  EXPECT_EQ(clear(target->resource, 0xFF00FF00u, {{2, 1, 5, 3}, {7, 0, 8, 1}}, target->lease).status,
            ir::kReplySuccess)
      << log();
  expect_pixels(read(*target), 8, 4, [](std::uint32_t x, std::uint32_t y) {
    const bool inside = (x >= 2 && x < 5 && y >= 1 && y < 3) || (x == 7 && y == 0);
    return inside ? 0xFF00FF00u : 0x80102030u;
  });
  const ir::RuntimeSnapshot selected = runtime();
  EXPECT_EQ(selected.targets.color.identity, target->resource.identity) << "the clear selects its target";

  // One pixel beyond the right edge: the renderer refuses and nothing changes.
  EXPECT_EQ(thrown_text([&] { clear(target->resource, 0xFFFFFFFFu, {{0, 0, 9, 4}}, target->lease); }),
            "IR native clear failed");
  EXPECT_NE(log().find("Vulkan clear rejected: rectangle outside current attachment 8x4"), std::string::npos)
      << log();
}

TEST_P(ImageOperations, AMultisampledBackbufferReadsBackResolvedAndKeepsTheSelection) {
  start();
  ir::Reset reset;
  reset.header = client->next_command_header();
  reset.next_device_epoch = 2;
  reset.width = 16;
  reset.height = 8;
  // Four samples per pixel cannot be copied out directly, so the readback has to resolve them
  // first.
  reset.sample_count = 4;
  const ir::Reply reply = session->round_trip(operation(reset), {});
  ASSERT_EQ(reply.status, ir::kReplySuccess) << log();
  // The reset's reply carries the new targets, which is how the test learns the backbuffer's
  // reference. std::get throws if the reply holds another kind of result.
  const ir::ResourceRef backbuffer = std::get<ir::RuntimeSnapshot>(reply.result).targets.color;
  ASSERT_FALSE(ir::is_empty(backbuffer));

  ASSERT_EQ(clear(backbuffer, 0xFF204060u, {{0, 0, 16, 8}}, nullptr).status, ir::kReplySuccess) << log();
  ASSERT_EQ(clear(backbuffer, 0xFFC0A080u, {{4, 2, 12, 6}}, nullptr).status, ir::kReplySuccess) << log();

  // Another target is current while the backbuffer is read.
  auto other = attachment(4, 4);
  ASSERT_NE(other, nullptr) << log();
  // The clear is here for its side effect of selecting this image as the current colour target.
  ASSERT_EQ(clear(other->resource, 0xFF000000u, {{0, 0, 4, 4}}, other->lease).status, ir::kReplySuccess) << log();

  // Source 1 reads the backbuffer, so neither a resource nor a lease is given.
  const auto output = client->ir_readback(1, {}, ir::ImageRegion{}, nullptr);
  ASSERT_TRUE(output.has_value()) << log();
  EXPECT_EQ(output->width, 16u);
  EXPECT_EQ(output->row_pitch, 64u);
  expect_pixels(
      *output->bytes, 16, 8,
      [](std::uint32_t x, std::uint32_t y) { return x >= 4 && x < 12 && y >= 2 && y < 6 ? 0xFFC0A080u : 0xFF204060u; },
      0x00FFFFFFu);

  ir::ImageRegion region;
  // The two pixels straddle the left edge of the inner rectangle: x = 3 still has the background
  // colour and x = 4 the inner one. An offset error of one pixel would show.
  region.x = 3;
  region.y = 2;
  region.width = 2;
  region.height = 1;
  const auto part = client->ir_readback(1, {}, region, nullptr);
  ASSERT_TRUE(part.has_value()) << log();
  expect_pixels(*part->bytes, 2, 1, [](std::uint32_t x, std::uint32_t) { return x == 0 ? 0xFF204060u : 0xFFC0A080u; },
                0x00FFFFFFu);

  // Reading the backbuffer may switch targets internally, but the image cleared last must be
  // current again afterwards.
  EXPECT_EQ(runtime().targets.color.identity, other->resource.identity) << "the previous selection is restored";
  EXPECT_FALSE(session->has_failed());
}

TEST_P(ImageOperations, TheDisplayReadbackIsOpaqueBgraAndRefusesAnOrigin) {
  vorla::testing::TestWindow window(L"display readback", 64, 48);
  ASSERT_NE(window.get(), nullptr);
  // The token passed to start() comes from this session, so the session must exist before the
  // device is initialized.
  open();
  const PresentationHostToken registered = session->register_presentation_observer(
      window.get(), MonitorFromWindow(window.get(), MONITOR_DEFAULTTOPRIMARY));
  start({registered.session, registered.identity, registered.generation});

  ir::Readback readback;
  readback.header = client->next_command_header();
  readback.source = 2;
  // A nonzero origin is what makes the display readback refuse. Unlike the misaligned block above,
  // this comes back as a reply status, and the session can still serve the next readback.
  readback.region.x = 1;
  readback.region.width = 16;
  readback.region.height = 8;
  readback.response_byte_budget = 4096;
  const ir::Reply refused = session->round_trip(operation(readback), {});
  EXPECT_EQ(refused.status, ir::kReplyRefusedCommand);
  EXPECT_EQ(refused.error_code, 11);

  // Same source and a 16x8 size but with the origin at zero, so it is accepted; a row is 16 * 4 =
  // 64 bytes.
  const auto output = client->ir_readback(2, {}, ir::ImageRegion{0, 0, 0, 0, 16, 8, 0, 0, 0}, nullptr);
  ASSERT_TRUE(output.has_value()) << log();
  EXPECT_EQ(output->format, ir::ImageFormat::A8R8G8B8);
  EXPECT_EQ(output->row_pitch, 64u);
  ASSERT_EQ(output->bytes->size(), 16u * 8 * 4);
  // Byte 3 of each pixel is alpha. The colour bytes are left unchecked because the test draws
  // nothing of its own to compare them with.
  for (std::size_t i = 3; i < output->bytes->size(); i += 4) ASSERT_EQ((*output->bytes)[i], 255) << i;
}

}  // namespace
}  // namespace vorla::execution
