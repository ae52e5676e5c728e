/*
 * Holds one process-wide choice of back end and adapter, changed and read by the free functions
 * through the same object. A selection is stored only after it passes the lock test and, for
 * Vulkan, the adapter mask; a refused one leaves the stored pair alone. Once locked, only a
 * request that repeats the stored pair passes. clear_vulkan() makes neither check.
 */
#include "runtime/entry/backend_selection.h"

namespace vorla {
namespace {

constexpr uint32_t kVulkanAdapterLimit = 64;

BackendSelection g_selection;
std::atomic<bool> g_vulkan_configured{false};

}  // namespace

bool BackendSelection::adapter_supports_vulkan(uint32_t adapter) const {
  // The range test must come first: shifting a 64-bit value by 64 or more is undefined. With mask
  // 0b101, adapters 0 and 2 pass and adapter 1 fails.
  return adapter < kVulkanAdapterLimit && ((vulkan_adapters_.load() >> adapter) & 1u) != 0;
}

bool BackendSelection::select(bool vulkan, uint32_t adapter) {
  if (locked_.load() && (vulkan != vulkan_selected_.load() || adapter != adapter_.load())) {
    return false;
  }
  if (vulkan && !adapter_supports_vulkan(adapter)) return false;
  adapter_.store(adapter);
  vulkan_selected_.store(vulkan);
  return true;
}

bool BackendSelection::select_with_adapters(bool vulkan, uint64_t adapter_mask,
                                            uint32_t adapter) {
  // The new mask stays in place even when select() then refuses the choice.
  vulkan_adapters_.store(adapter_mask);
  return select(vulkan, adapter);
}

bool BackendSelection::select_native(uint32_t adapter) {
  if (locked_.load() && (vulkan_selected_.load() || adapter != adapter_.load())) return false;
  adapter_.store(adapter);
  vulkan_selected_.store(false);
  return true;
}

void BackendSelection::clear_vulkan() {
  vulkan_selected_.store(false);
  vulkan_adapters_.store(0);
}

BackendSelection& backend_selection() { return g_selection; }

bool select_backend(bool vulkan, uint32_t adapter) { return g_selection.select(vulkan, adapter); }

bool select_backend_with_adapters(bool vulkan, uint64_t adapter_mask, uint32_t adapter) {
  return g_selection.select_with_adapters(vulkan, adapter_mask, adapter);
}

bool select_native_backend(uint32_t adapter) { return g_selection.select_native(adapter); }

bool native_backend_selected() { return !g_selection.vulkan_selected(); }

bool vulkan_backend_selected() { return g_selection.vulkan_selected(); }

bool adapter_supports_vulkan(uint32_t adapter) {
  return g_selection.adapter_supports_vulkan(adapter);
}

bool vulkan_backend_configured() { return g_vulkan_configured.load(); }

void set_vulkan_backend_configured(bool configured) { g_vulkan_configured.store(configured); }

}  // namespace vorla
