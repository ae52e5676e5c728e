/*
 * Gives resource tests a bridge whose back end is a recorder, so they can check which operations a
 * call sends. The constructor wires shared state into a session, client and bridge, plants a 64×64
 * image as the colour target, and drops what set-up sent. After that, on_execute copies upload
 * regions aside and passes each operation to sent_. A test usually calls forget_sent, acts on a
 * resource, then reads sent or uploaded_regions.
 */
#pragma once
// The device's resources over the real bridge, IR session, context and
// client, with the recording back end of the command-stream tests
// answering; in both execution modes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "tests/d3d8vk/counting_device.h"
#include "tests/d3d8vk/sent_operations.h"
#include "tests/ir/stream/fake_backend.h"
#include "tests/ir/stream/log_capture.h"

namespace vorla::vk::testing {

inline constexpr uint32_t kA8R8G8B8 = 21;
inline constexpr uint32_t kX8R8G8B8 = 22;
inline constexpr uint32_t kDxt1 = 0x31545844;  // "DXT1"
inline constexpr uint32_t kD24S8 = 75;

// One subresource region an image upload sent, with its first four bytes.
struct UploadedRegion {
  uint32_t mip, x, y, width, height;
  // Holds zeros in the upper bytes when the region has fewer than four.
  uint32_t first_word;
  bool operator==(const UploadedRegion&) const = default;
};

class ResourceTest : public ::testing::TestWithParam<ir::ExecutionMode> {
 protected:
  ResourceTest() : session_(config()), client_(&session_, nullptr) {
    state_->on_execute = [this](const ir::Operation& operation) {
      // Upload records point into the stream's storage: keep what the
      // tests read while it is alive.
      if (const auto* upload = std::get_if<ir::UploadImage>(&operation)) {
        std::vector<uint32_t> mips;
        for (uint32_t i = 0; i < upload->subresource_count; ++i) {
          const ir::ImageSubresourceUpload& region = upload->subresources[i];
          mips.push_back(region.mip);
          uint32_t first_word = 0;
          // Bounded by the region's size: a two-byte region 34 12 gives 0x1234 on a little-endian
          // machine, with no read past its end.
          std::memcpy(&first_word, region.data, std::min<size_t>(4, region.byte_count));
          uploaded_regions_.push_back({region.mip, region.x, region.y, region.width, region.height, first_word});
        }
        uploaded_mips_.push_back(std::move(mips));
      }
      sent_.record(operation);
    };
    state_->capabilities.format_bits = 0x1FF;
    bridge_ = std::make_unique<irbridge::Bridge>(client_);
    ir::ImageDescription d;
    d.width = 64;
    d.height = 64;
    d.format = ir::ImageFormat::X8R8G8B8;
    d.usage = 0x1B;
    color_ = bridge_->create_image(d);
    // The recorder's state must name this image as its target before initialize runs below.
    state_->runtime.targets.color = color_->resource;
    state_->runtime.color_description = color_->description;
    // EXPECT rather than ASSERT, because a fatal assertion returns from its function and cannot be
    // used in a constructor.
    EXPECT_TRUE(bridge_->initialize(64, 64, kX8R8G8B8));
    forget_sent();
  }

  // Runs while session_ is being initialised, so it may read only members declared before it, here
  // state_.
  ir::SessionConfig config() {
    ir::SessionConfig c;
    c.mode = GetParam();
    c.backend_factory = ir::stream_testing::fake_backend_factory(state_);
    return c;
  }

  template <typename Record>
  std::vector<Record> sent() {
    return sent_.of<Record>();
  }
  bool nothing_sent() { return sent_.none(); }
  // The image regions sent so far, once the stream has run them.
  const std::vector<UploadedRegion>& uploaded_regions() {
    sent_.drain();
    return uploaded_regions_;
  }
  void forget_sent() {
    sent_.forget();
    uploaded_mips_.clear();
    uploaded_regions_.clear();
  }

  // Declared first because config() hands it to the back end factory. Likewise client_ needs
  // session_, and sent_ needs client_. Reordering these members would use one before it is built.
  std::shared_ptr<ir::stream_testing::FakeBackendState> state_ =
      std::make_shared<ir::stream_testing::FakeBackendState>();
  std::vector<std::vector<uint32_t>> uploaded_mips_;
  std::vector<UploadedRegion> uploaded_regions_;
  vorla::testing::CountingDevice device_;
  ir::Session session_;
  ir::Client client_;
  vorla::testing::SentOperations sent_{client_};
  std::unique_ptr<irbridge::Bridge> bridge_;
  std::shared_ptr<execution::Image> color_;
};

// Use it once per suite. The lambda ends each test's name in Worker or Inline instead of an index.
#define VORLA_RESOURCE_TEST_MODES(Suite)                                              \
  INSTANTIATE_TEST_SUITE_P(Modes, Suite,                                              \
                           ::testing::Values(ir::ExecutionMode::Worker,               \
                                             ir::ExecutionMode::Inline),              \
                           [](const auto& info) {                                     \
                             return info.param == ir::ExecutionMode::Worker ? "Worker" \
                                                                            : "Inline"; \
                           })

}  // namespace vorla::vk::testing
