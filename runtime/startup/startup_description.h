#pragma once
// What the startup export hands to the startup session by value: the
// renderer request as the session needs it and the callbacks through which
// the session reaches back into the runtime. The session takes over the
// strings and keeps the callbacks.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "runtime/core/profiling_settings.h"

namespace vorla {

namespace launcher::startup {
class SettingsBackend;
}  // namespace launcher::startup
namespace vk {
class RenderProfile;
}  // namespace vk
namespace native {
class DeviceObserver;
struct ObserverCreationInfo;
}  // namespace native

using RenderProfileFactory = std::unique_ptr<vk::RenderProfile> (*)();
using PresentationObserverFactory =
    std::unique_ptr<native::DeviceObserver> (*)(const native::ObserverCreationInfo&);
using SettingsAuthority = std::unique_ptr<launcher::startup::SettingsBackend> (*)();
using ReservedCallback = void (*)();

// The execution host configuration as the session passes it to the Vulkan factory.
struct ExecutionHostSettings {
  uint32_t reserved_word = 0;
  uint32_t execution_mode = 1;  // 1 worker, 0 inline
  uint8_t reserved_flag = 0;
  ProfilerOptions profiler;
};

struct StartupDescription {
  uint32_t sdk_version = 0;
  uint8_t vulkan_configured = 0;
  std::wstring discovery_endpoint;  // the runtime's own path, loaded by the probe process
  std::wstring gpu_preference = L"auto";
  std::wstring profiling_output_directory;
  RenderProfileFactory render_profile_factory = nullptr;
  ReservedCallback reserved_callback_a = nullptr;
  bool (*native_selected)() = nullptr;
  PresentationObserverFactory presentation_observer_factory = nullptr;
  bool (*select_native_adapter)(uint32_t adapter) = nullptr;
  std::optional<ExecutionHostSettings> execution_host;
  bool (*select_backend)(bool vulkan, uint32_t adapter, uint64_t vulkan_adapter_mask) = nullptr;
  void (*session_pump)() = nullptr;
  ReservedCallback reserved_callback_b = nullptr;
  SettingsAuthority settings_authority = nullptr;  // only with the native launcher handoff
  uint8_t launcher_enabled = 1;
  uint8_t fixed_flag = 1;
  uint32_t fixed_word = 1;
};

}  // namespace vorla
