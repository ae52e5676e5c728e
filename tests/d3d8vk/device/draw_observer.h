#pragma once
// A record of each IR draw the back end of a Vulkan device executes, made
// by the test's own reader on the stream's consumer thread and taken by the
// test on its own thread.

#include <functional>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/d3d8vk/device/primitive_device.h"
#include "runtime/ir/draw.h"

namespace vorla::vk::testing {

// Observes the devices created while it lives.
template <typename Seen>
class DrawObserver {
 public:
  explicit DrawObserver(std::function<Seen(const ir::Draw&)> read) : read_(std::move(read)) {
    observe_device_operations_for_testing([this](const ir::Operation& operation) {
      const auto* draw = std::get_if<ir::Draw>(&operation);
      if (draw == nullptr) return;
      Seen seen = read_(*draw);
      const std::lock_guard lock(mutex_);
      draws_.push_back(std::move(seen));
    });
  }
  ~DrawObserver() { observe_device_operations_for_testing({}); }
  DrawObserver(const DrawObserver&) = delete;
  DrawObserver& operator=(const DrawObserver&) = delete;

  // The draws `device`'s back end has executed since the last look: an
  // inspection of the renderer's memory runs everything recorded before it.
  std::vector<Seen> take(IDirect3DDevice8* device) {
    device->GetAvailableTextureMem();
    const std::lock_guard lock(mutex_);
    return std::exchange(draws_, {});
  }

 private:
  std::function<Seen(const ir::Draw&)> read_;
  std::mutex mutex_;
  std::vector<Seen> draws_;
};

}  // namespace vorla::vk::testing
