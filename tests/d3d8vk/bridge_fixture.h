/*
 * Wires one shared fake back-end state to a session, a client and a bridge, with the execution
 * mode taken from the test parameter. Operations executed by the back end pass through a callback
 * into sent_, where tests query them by record type. Tests that need render targets call
 * initialize_with_targets first: it creates the images, places them in the runtime state the back
 * end reports, initialises the bridge and then clears the record, so later checks see only their
 * own operations.
 */
#pragma once
// A bridge over the real IR session, context and client, with the recording
// back end of the command-stream tests answering its operations; run in
// both execution modes.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "runtime/d3d8vk/bridge/bridge.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "tests/d3d8vk/sent_operations.h"
#include "tests/ir/stream/fake_backend.h"

namespace vorla::vk::irbridge {

using ir::stream_testing::FakeBackendState;
using ir::stream_testing::fake_backend_factory;

constexpr uint32_t kA8R8G8B8 = 21;
constexpr uint32_t kX8R8G8B8 = 22;
constexpr uint32_t kR5G6B5 = 23;
constexpr uint32_t kD16 = 80;
constexpr uint32_t kD24S8 = 75;
constexpr uint32_t kD32 = 71;

class BridgeFixture : public ::testing::TestWithParam<ir::ExecutionMode> {
 protected:
  BridgeFixture() : session_(config()), client_(&session_, nullptr), bridge_(client_) {
    // Installed in the constructor body, when sent_ already exists although it is declared after
    // session_. The callback captures this, so the fixture must stay at a fixed address.
    state_->on_execute = [this](const ir::Operation& operation) { sent_.record(operation); };
    state_->capabilities.format_bits = 0x1FF;
    state_->capabilities.feature_bits = 1 | (256u << 16);
  }

  // Called from the initialiser list before session_ exists, so it may use only state_, which is
  // declared earlier, and the test parameter.
  ir::SessionConfig config() {
    ir::SessionConfig c;
    c.mode = GetParam();
    c.backend_factory = fake_backend_factory(state_);
    return c;
  }

  template <typename Record>
  std::vector<Record> sent() {
    return sent_.of<Record>();
  }
  bool nothing_sent() { return sent_.none(); }
  void forget_sent() { sent_.forget(); }

  std::shared_ptr<execution::Image> image(uint32_t width, uint32_t height, ir::ImageFormat format,
                                          uint8_t usage, uint32_t samples = 1,
                                          uint32_t levels = 1) {
    ir::ImageDescription d;
    d.width = width;
    d.height = height;
    d.mip_levels = levels;
    d.format = format;
    d.usage = usage;
    d.sample_count = samples;
    return bridge_.create_image(d);
  }

  // The runtime the back end reports after initialisation and every Reset.
  void report_targets(const std::shared_ptr<execution::Image>& color,
                      const std::shared_ptr<execution::Image>& depth) {
    ir::RuntimeSnapshot& runtime = state_->runtime;
    // Clearing first means a null depth leaves depth_stencil empty, even after an earlier call
    // that set one. The colour image must not be null.
    runtime.targets = {};
    runtime.targets.color = color->resource;
    runtime.color_description = color->description;
    if (depth != nullptr) {
      runtime.targets.depth_stencil = depth->resource;
      runtime.depth_description = depth->description;
    }
  }

  void initialize_with_targets(ir::ImageFormat depth_format = ir::ImageFormat::D24S8) {
    color_ = image(800, 600, ir::ImageFormat::X8R8G8B8, 0x1B);
    depth_ = image(800, 600, depth_format, 0x1D);
    report_targets(color_, depth_);
    // A failed ASSERT leaves only this helper: the calling test goes on, with the record not
    // cleared.
    ASSERT_TRUE(bridge_.initialize(800, 600, kX8R8G8B8));
    forget_sent();
  }

  // Before the bridge: its destruction still sends Close.
  std::shared_ptr<FakeBackendState> state_ = std::make_shared<FakeBackendState>();
  ir::Session session_;
  ir::Client client_;
  testing::SentOperations sent_{client_};
  Bridge bridge_;
  std::shared_ptr<execution::Image> color_;
  std::shared_ptr<execution::Image> depth_;
};

inline std::string execution_mode_name(const ::testing::TestParamInfo<ir::ExecutionMode>& info) {
  return info.param == ir::ExecutionMode::Worker ? "Worker" : "Inline";
}

}  // namespace vorla::vk::irbridge
