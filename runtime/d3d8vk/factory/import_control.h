#pragma once
// The factory's private import interface: the startup session replaces the
// factory's catalog with a newer generation through it, until the game
// creates its first device.

#include <windows.h>

#include "runtime/d3d8vk/factory/catalog_import.h"

namespace vorla {
struct Direct3D8;
}  // namespace vorla

namespace vorla::vk {

// {E032F511-B99B-4DBD-9C58-A2C15E12B904}
inline constexpr GUID kImportControlIid = {
    0xE032F511, 0xB99B, 0x4DBD, {0x9C, 0x58, 0xA2, 0xC1, 0x5E, 0x12, 0xB9, 0x04}};

struct ImportControl : IUnknown {
  // Publishes the state built from `request` when it is a newer generation
  // of the same epoch and SDK version, asked on the factory's owner thread
  // before any device was created. `result` (may be null) is cleared first
  // and filled on success.
  virtual bool STDMETHODCALLTYPE import_catalog(const CatalogImportRequest& request,
                                                CatalogImportResult* result) = 0;

 protected:
  ~ImportControl() = default;
};

// Imports `request` into a factory made by create_vulkan_factory; false for
// a null factory, one without the import interface, or a refused import.
bool import_startup_catalog(Direct3D8* factory, const CatalogImportRequest& request,
                            CatalogImportResult* result);

}  // namespace vorla::vk
