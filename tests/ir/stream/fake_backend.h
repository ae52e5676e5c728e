#pragma once
// A back end for the IR tests: answers operations with the replies the
// validation expects, and can be told to hold, throw or call back. Its state
// outlives it, since the context owns and deletes the back end.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include "runtime/ir/stream/backend.h"

namespace vorla::ir::stream_testing {

// What the fake reports as the encoded size of every image and program it
// creates.
inline constexpr std::uint64_t kFakeImageBytes = 2048;
inline constexpr std::uint64_t kFakeProgramBytes = 96;

struct FakeBackendState {
  std::atomic<std::uint64_t> created{0};
  std::atomic<std::uint64_t> executed{0};
  std::atomic<std::uint64_t> closed{0};
  std::atomic<std::uint64_t> last_sequence{0};
  // Recording operations wait here while it is clear.
  std::atomic<bool> gate_open{true};
  std::atomic<bool> holding{false};
  // Operations of this alternative throw.
  std::size_t throw_on = static_cast<std::size_t>(-1);
  // Operations of this alternative answer with this status instead.
  std::size_t status_on = static_cast<std::size_t>(-1);
  std::uint8_t status = 0;
  std::function<void(const Operation&)> on_execute;
  Profiler* profiler = nullptr;
  // The answers of the three inspections.
  Capabilities capabilities;
  RuntimeSnapshot runtime;
  std::uint64_t memory_bytes = 4096;
  // What each image was created as, by identity: writes answer with it.
  std::map<std::uint64_t, ImageDescription> images;
};

class FakeBackend final : public execution::Backend {
 public:
  explicit FakeBackend(std::shared_ptr<FakeBackendState> state) : state_(std::move(state)) { ++state_->created; }

  void execute(Operation& operation, const std::shared_ptr<execution::ResourceLease>*, std::size_t,
               Reply& reply) override {
    ++state_->executed;
    state_->last_sequence = operation_header(operation).command_sequence;
    if (state_->on_execute) state_->on_execute(operation);
    if (operation.index() == state_->throw_on) throw std::runtime_error("fake backend refuses this operation");
    if (std::holds_alternative<Recording>(operation)) {
      state_->holding = true;
      while (!state_->gate_open.load()) std::this_thread::yield();
      state_->holding = false;
    }
    if (operation.index() == state_->status_on) {
      reply.status = state_->status;
      reply.error_code = state_->status == 0 ? 0 : 14;
      return;
    }
    if (const auto* create = std::get_if<CreateBuffer>(&operation)) {
      reply.result = info_about(create->resource, create->byte_size);
    } else if (const auto* create = std::get_if<CreateImage>(&operation)) {
      ResourceInfo info = info_about(create->resource, kFakeImageBytes);
      info.image = create->description;
      state_->images[create->resource.identity] = create->description;
      reply.result = info;
    } else if (const auto* create = std::get_if<CreateInputLayout>(&operation)) {
      reply.result = info_about(create->resource, 0);
    } else if (const auto* create = std::get_if<CreateProgram>(&operation)) {
      reply.result = info_about(create->resource, kFakeProgramBytes);
    } else if (const auto* upload = std::get_if<UploadBuffer>(&operation)) {
      reply.result = info_about(upload->resource_next, 1);
    } else if (const auto* upload = std::get_if<UploadImage>(&operation)) {
      ResourceInfo info = info_about(upload->resource_next, kFakeImageBytes);
      info.image = state_->images[upload->resource.identity];
      reply.result = info;
    } else if (const auto* transfer = std::get_if<Transfer>(&operation)) {
      ResourceInfo info = info_about(transfer->destination_next, kFakeImageBytes);
      info.image = state_->images[transfer->destination.identity];
      reply.result = info;
    } else if (const auto* readback = std::get_if<Readback>(&operation)) {
      reply.result = readback_of(readback->region);
    } else if (std::holds_alternative<Initialize>(operation) || std::holds_alternative<BindTargets>(operation)) {
      reply.result = state_->runtime;
    } else if (const auto* inspect = std::get_if<Inspect>(&operation)) {
      if (inspect->inspection == kInspectMemory) reply.result = MemoryValue{state_->memory_bytes};
      if (inspect->inspection == kInspectCapabilities) reply.result = state_->capabilities;
      if (inspect->inspection == kInspectRuntime) reply.result = state_->runtime;
    }
  }
  void configure_profiling(Profiler* profiler) override { state_->profiler = profiler; }
  std::shared_ptr<const execution::DiagnosticsSnapshot> observe_resource(const ResourceRef&) override {
    return nullptr;
  }
  void record_timing_event(std::span<const std::uint8_t>) override {}
  void close() override { ++state_->closed; }

 private:
  // What the reply check expects of a resource just created or written.
  static ResourceInfo info_about(const ResourceRef& resource, std::uint64_t byte_extent) {
    ResourceInfo info;
    info.resource = resource;
    info.byte_extent = byte_extent;
    return info;
  }

  // Four-byte texels, rows packed, each byte its index in the block.
  static ReadbackOutput readback_of(const ImageRegion& region) {
    ReadbackOutput output;
    output.width = region.width;
    output.height = region.height;
    output.row_pitch = std::uint64_t{region.width} * 4;
    output.row_count = region.height;
    std::vector<std::uint8_t> bytes(output.row_pitch * output.row_count);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i);
    output.bytes = make_owned_byte_storage(std::move(bytes));
    return output;
  }

  std::shared_ptr<FakeBackendState> state_;
};

inline execution::BackendFactory fake_backend_factory(std::shared_ptr<FakeBackendState> state) {
  return [state](std::shared_ptr<execution::BackendHost>) -> std::unique_ptr<execution::Backend> {
    return std::make_unique<FakeBackend>(state);
  };
}

}  // namespace vorla::ir::stream_testing
