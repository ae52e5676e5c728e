#pragma once
// A back end initialised on lavapipe (16x16), and operations sent to it
// directly as the IR consumer would, with the leases of created resources
// kept by the test.

#include <memory>
#include <span>
#include <vector>

#include "runtime/ir/stream/backend_host.h"
#include "runtime/ir/stream/client.h"
#include "runtime/ir/stream/session.h"
#include "runtime/ir/stream/resource_lease.h"
#include "runtime/vk/execution/vulkan_backend.h"
#include "tests/vk/execution/backend_test_support.h"
#include "tests/vk/renderer_test_fixture.h"

namespace vorla::execution::testing {

// The back end's target: tiny, to keep lavapipe frames cheap.
inline constexpr std::uint32_t kTargetSize = 16;

// A Worker session making its own back end, for the whole path through the
// command stream.
inline ir::SessionConfig worker_session_config() {
  ir::SessionConfig config;
  config.mode = ir::ExecutionMode::Worker;
  config.payload_budget = 0x8000000;
  config.backend_factory = create_vulkan_backend;
  return config;
}

// Initialises the client's session at the target size.
inline ir::Reply initialize_session(ir::Client& client) {
  ir::Initialize init;
  init.header = client.next_command_header();
  init.width = kTargetSize;
  init.height = kTargetSize;
  init.execution_policy = valid_policy();
  return client.submit_sync(operation(init), {});
}

class NativeBackendFixture : public vk::testing::RendererFixture {
 protected:
  static constexpr std::uint64_t kSession = 91;

  void SetUp() override {
    log_at(3, "AllowCpuDevice=1\r\n");
    ir::Initialize init;
    init.header = header();
    init.width = kTargetSize;
    init.height = kTargetSize;
    init.execution_policy = valid_policy();
    ASSERT_EQ(run(operation(init)).status, ir::kReplySuccess) << log();
  }
  void TearDown() override {
    leases.clear();
    backend.reset();
    RendererFixture::TearDown();
  }

  ir::CommandHeader header() const {
    ir::CommandHeader h;
    h.abi_version = ir::kIrAbiVersion;
    h.session = kSession;
    h.device_epoch = 1;
    return h;
  }

  ir::Reply run(ir::Operation op, std::span<const std::shared_ptr<ResourceLease>> retained = {}) {
    ir::Reply reply;
    backend->execute(op, retained.data(), retained.size(), reply);
    return reply;
  }

  // A creation whose packet carries the created resource's lifetime (kept
  // by the test), or none.
  template <typename Record>
  ir::Reply create(Record record, bool with_lifetime = true) {
    record.header = header();
    leases.push_back(make_resource_lease(record.resource));
    return run(operation(record), with_lifetime ? std::span(&leases.back(), 1)
                                                : std::span<const std::shared_ptr<ResourceLease>>());
  }

  std::unique_ptr<VulkanBackend> backend = std::make_unique<VulkanBackend>(std::make_shared<BackendHost>());
  std::vector<std::shared_ptr<ResourceLease>> leases;
};

}  // namespace vorla::execution::testing
