#pragma once
// Which back end and adapter the game's first device will use. The startup
// session and the launcher change it until the first device is created;
// then it is locked for the life of the process.

#include <atomic>
#include <cstdint>

namespace vorla {

class BackendSelection {
 public:
  // Refused once locked with another back end or adapter, and for a Vulkan
  // adapter that is 64 or above or not in the Vulkan adapter mask.
  bool select(bool vulkan, uint32_t adapter);
  // Stores the mask first, then select().
  bool select_with_adapters(bool vulkan, uint64_t adapter_mask, uint32_t adapter);
  // Refused once locked on Vulkan or on another adapter.
  bool select_native(uint32_t adapter);

  bool vulkan_selected() const { return vulkan_selected_.load(); }
  bool locked() const { return locked_.load(); }
  uint32_t adapter() const { return adapter_.load(); }
  bool adapter_supports_vulkan(uint32_t adapter) const;

  // Set by the first device creation; never cleared.
  void lock() { locked_.store(true); }
  // The late native road never uses Vulkan.
  void clear_vulkan();

 private:
  std::atomic<bool> vulkan_selected_{false};
  std::atomic<bool> locked_{false};
  std::atomic<uint32_t> adapter_{0};
  std::atomic<uint64_t> vulkan_adapters_{0};
};

// The process-wide selection and the free functions that act on it (they
// are what the startup description hands to the startup session).
BackendSelection& backend_selection();
bool select_backend(bool vulkan, uint32_t adapter);
bool select_backend_with_adapters(bool vulkan, uint64_t adapter_mask, uint32_t adapter);
bool select_native_backend(uint32_t adapter);
bool native_backend_selected();
bool vulkan_backend_selected();
bool adapter_supports_vulkan(uint32_t adapter);

// Whether [Renderer] Backend reads "Vulkan"; set once by the configuration reader.
bool vulkan_backend_configured();
void set_vulkan_backend_configured(bool configured);

}  // namespace vorla
