#pragma once
// The startup factory: the IDirect3D8 the game receives, for either back
// end. It never asks the hardware; every answer comes from the catalog the
// startup probes gathered. While the launcher's choice is Native it answers
// from the native facts and creates devices on the system Direct3D 8;
// otherwise it answers from the Vulkan capability records.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "runtime/core/profiling_settings.h"
#include "runtime/d3d8vk/device/device_settings.h"
#include "runtime/d3d8vk/factory/catalog_import.h"
#include "runtime/d3d8vk/factory/native_factory_source.h"
#include "runtime/entry/native/factory.h"
#include "runtime/interfaces/interfaces.h"
#include "runtime/ir/stream/renderer_selection.h"

namespace vorla::vk {

class RenderProfile;

// Makes the render profile of a Vulkan device; the caller owns the result.
using ProfileFactory = std::function<std::unique_ptr<RenderProfile>()>;

// How the launcher's back-end choice reaches the factory. Used only with the
// automatic renderer selection; none of them may throw.
struct BackendChoice {
  std::function<bool()> native_selected;                  // the choice is Native now
  native::ObserverFactory observer_factory = nullptr;     // presentation of native devices
  std::function<bool(uint32_t adapter)> select_native;    // switch to Native on that adapter
};


using ir::renderer_selection_name;

// A factory holding one reference for the caller, with the state built from
// `request`; null when the renderer selection is unavailable or the catalog
// is refused. `result` (may be null) reports the import. Without `source`
// the system folder's d3d8.dll serves native devices; without `resolver`
// monitors are found by device name among the system's.
Direct3D8* create_vulkan_factory(const CatalogImportRequest& request, ProfileFactory profile_factory,
                                 CatalogImportResult* result, BackendChoice choice,
                                 DeviceSettings settings,
                                 std::shared_ptr<NativeFactorySource> source = nullptr,
                                 MonitorResolver resolver = nullptr);

}  // namespace vorla::vk
