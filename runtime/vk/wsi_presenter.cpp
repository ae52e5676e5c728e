/*
 * Connects Vulkan rendering to a Win32 window: it creates the surface, vets the physical device,
 * builds swapchains, and retires them once the GPU work using them is proven finished. Set-up runs
 * from instance extensions through attach_instance, the device checks, prepare_device_extensions
 * and attach_device, and each step relies on entry points or flags stored by the earlier ones.
 * create_swapchain then starts numbered generations, and rebuild_needed_, failed_ and device_lost_
 * carry trouble from one call to the next. The flag legacy_copy_fence_ splits the completion
 * logic: presents are proven either by a fence per image or by idling the whole device.
 */
#include "runtime/vk/wsi_presenter.h"

#include <windows.h>

#define VK_USE_PLATFORM_WIN32_KHR
#include <vulkan/vulkan_win32.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <cstring>
#include <exception>

#include "runtime/core/log.h"
#include "runtime/core/qpc.h"
#include "runtime/core/settings.h"
#include "runtime/core/window/presentation_lifecycle_export.h"
#include "runtime/vk/operation_error.h"
#include "runtime/vk/swapchain_policy.h"
#include "runtime/vk/unproven_completion.h"
#include "runtime/vk/wsi_internal.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
// Older Windows SDK headers lack this flag. If the running system rejects it, attach_device falls
// back to an ordinary timer.
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vorla {
namespace {

using vk::make_struct;
using vk::OperationError;
using wsi::as;
using wsi::check_wsi_result;
using wsi::log_at;
using wsi::throw_operation;

// A fixed literal that is only printed in the instance extension error lines; no decision depends
// on it.
constexpr uint32_t kProcessBits = 32;

// These arrays need static storage, because prepare_wsi_instance_extensions stores a pointer to
// one of them in the caller's create info, which is read after that function has returned.
constexpr const char* kRequiredInstanceExtensions[] = {
    VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME,
    VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME};
// The required list plus the optional maintenance extension. A name added to the required list has
// to be added here as well, since exactly one of the two arrays is handed out.
constexpr const char* kInstanceExtensionsWithMaintenance[] = {
    VK_KHR_SURFACE_EXTENSION_NAME, VK_KHR_WIN32_SURFACE_EXTENSION_NAME,
    VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME, VK_EXT_SURFACE_MAINTENANCE_1_EXTENSION_NAME};
// The counts are pinned so that an edit to one list stops the build until both have been looked
// at.
static_assert(std::size(kRequiredInstanceExtensions) == 3);
static_assert(std::size(kInstanceExtensionsWithMaintenance) == 4);

// Exact, case-sensitive match by linear search; an empty list gives false.
bool has_extension(const std::vector<VkExtensionProperties>& list, const char* name) {
  return std::any_of(list.begin(), list.end(),
                     [name](const VkExtensionProperties& e) { return std::strcmp(e.extensionName, name) == 0; });
}

// Looks up a device function and returns it with its real type. The result is null when the driver
// does not expose the name, so callers test it before use.
template <class T>
T resolve_device(const VulkanDispatch& api, VkDevice device, const char* name) {
  const PFN_vkVoidFunction function = api.vkGetDeviceProcAddr(device, name);
  T typed;
  static_assert(sizeof(typed) == sizeof(function));
  // Copying the bytes avoids a cast between unrelated function pointer types; the assertion above
  // guarantees that both have the same size.
  std::memcpy(&typed, &function, sizeof(typed));
  return typed;
}

}  // namespace

namespace wsi {

// The level is tested first so that a suppressed message costs no formatting. Text beyond 1023
// characters is cut off by vsnprintf.
void log_at(int level, const char* format, ...) {
  if (!log_level_enabled(static_cast<LogLevel>(level))) return;
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof(line), format, args);
  va_end(args);
  // The finished text is passed as an argument, not as the format, so a percent sign inside it is
  // not interpreted a second time.
  log_message(static_cast<LogLevel>(level), "%s", line);
}

// Logs before throwing, so the failing operation is recorded even if a caller swallows the
// exception. Control does not come back from here.
void throw_operation(const char* operation, VkResult result) {
  log_message(LogLevel::Error, "Vulkan WSI: %s result=%d", operation, static_cast<int>(result));
  throw OperationError(result, operation);
}

// Anything but VK_SUCCESS throws, including positive codes such as VK_TIMEOUT and VK_INCOMPLETE.
// Enumeration code therefore has to let VK_INCOMPLETE through before calling this.
void check_wsi_result(VkResult result, const char* operation) {
  if (result != VK_SUCCESS) throw_operation(operation, result);
}

}  // namespace wsi

// Replaces the extension list in info instead of appending to it, so names the caller put there
// earlier are lost. On failure info is left untouched and surface_maintenance1 is false.
bool prepare_wsi_instance_extensions(const VulkanDispatch& api, VkInstanceCreateInfo& info,
                                     bool& surface_maintenance1) {
  surface_maintenance1 = false;
  uint32_t count = 0;
  VkResult result = api.vkEnumerateInstanceExtensionProperties(nullptr, &count, nullptr);
  if (result != VK_SUCCESS) {
    log_message(LogLevel::Error, "Vulkan WSI instance extension enumeration failed: stage=1 result=%d process_bits=%u",
                static_cast<int>(result), kProcessBits);
    return false;
  }
  std::vector<VkExtensionProperties> offered(count);
  result = api.vkEnumerateInstanceExtensionProperties(nullptr, &count, offered.data());
  // VK_INCOMPLETE means that the list grew between the two calls. The entries that did fit are
  // valid, so the search goes on with them.
  if (result != VK_SUCCESS && result != VK_INCOMPLETE) {
    log_message(LogLevel::Error, "Vulkan WSI instance extension enumeration failed: stage=2 result=%d process_bits=%u",
                static_cast<int>(result), kProcessBits);
    return false;
  }
  // The second call may also write fewer entries than the first announced. If 20 were announced
  // and 18 written, the two blank ones at the end are dropped.
  offered.resize(std::min<size_t>(count, offered.size()));
  const bool surface = has_extension(offered, VK_KHR_SURFACE_EXTENSION_NAME);
  const bool win32 = has_extension(offered, VK_KHR_WIN32_SURFACE_EXTENSION_NAME);
  const bool caps2 = has_extension(offered, VK_KHR_GET_SURFACE_CAPABILITIES_2_EXTENSION_NAME);
  // All three are tested before giving up, so that a single log line shows which of them are
  // absent.
  if (!surface || !win32 || !caps2) {
    log_message(LogLevel::Error,
                "Vulkan WSI instance requirements unavailable: VK_KHR_surface=%u VK_KHR_win32_surface=%u "
                "VK_KHR_get_surface_capabilities2=%u process_bits=%u",
                surface ? 1u : 0u, win32 ? 1u : 0u, caps2 ? 1u : 0u, kProcessBits);
    return false;
  }
  // Optional. The flag has to reach attach_instance, because prepare_device_extensions accepts
  // swapchain maintenance only when this instance extension was enabled.
  if (has_extension(offered, VK_EXT_SURFACE_MAINTENANCE_1_EXTENSION_NAME)) {
    surface_maintenance1 = true;
    info.enabledExtensionCount = static_cast<uint32_t>(std::size(kInstanceExtensionsWithMaintenance));
    info.ppEnabledExtensionNames = kInstanceExtensionsWithMaintenance;
  } else {
    info.enabledExtensionCount = static_cast<uint32_t>(std::size(kRequiredInstanceExtensions));
    info.ppEnabledExtensionNames = kRequiredInstanceExtensions;
  }
  return true;
}

// Options passed in by the caller win; with a null pointer they are read from the settings
// instead. Here they only decide whether the presentation timers run.
WsiPresenter::WsiPresenter(const VulkanDispatch& api, const ProfilerOptions* profiling) : api_(api) {
  ProfilerOptions options;
  if (profiling != nullptr) {
    options = *profiling;
  } else {
    read_profiling_settings(options, nullptr, true);
  }
  set_timers_enabled(options.enabled(ProfilerModule::Presentation));
  counter_frequency_ = static_cast<int64_t>(qpc_frequency());
}

// destroy() returns at once on a second call, so an explicit destroy before destruction does no
// harm.
WsiPresenter::~WsiPresenter() { destroy(); }

void WsiPresenter::set_timers_enabled(bool enabled) {
  for (CpuTimer& timer : timers_) timer.enabled = enabled;
}

void WsiPresenter::log_generation(int level, const char* operation, int32_t result) const {
  log_at(level, "Vulkan WSI: generation=%llu frame=%llu operation=%s result=%d",
         static_cast<unsigned long long>(generation_), static_cast<unsigned long long>(frame_), operation,
         static_cast<int>(result));
}

PresentStatus WsiPresenter::refuse_generation(const char* operation) {
  log_generation(1, operation, VK_ERROR_FORMAT_NOT_SUPPORTED);
  failed_ = true;
  return PresentStatus::Failed;
}

// ---------------------------------------------------------------- set-up

bool WsiPresenter::attach_instance(VkInstance instance, const PresentationTarget& target,
                                   bool surface_maintenance1) {
  // One presenter serves one instance. instance_ is stored before the steps that can fail, so a
  // second call is refused even after a failed first one.
  if (instance_ != VK_NULL_HANDLE || !IsWindow(target.window) || target.monitor == nullptr) return false;

  // The lifecycle trace is initialised only when debug logging is on, under the mutex that guards
  // it.
  if (log_level_enabled(LogLevel::Debug)) {
    std::lock_guard lock(mutex_);
    lifecycle_.init(&performance_counter_now, true, static_cast<int64_t>(qpc_frequency()));
  }

  instance_ = instance;
  surface_maintenance1_ = surface_maintenance1;
  target_ = target;
  preserve_aspect_ = target.preserve_aspect.value_or(false);

  // The adapter found here is what accept_physical_device later compares each candidate with.
  if (!vk::resolve_display_source(target.monitor, adapter_luid_)) {
    log_message(LogLevel::Error, "Vulkan WSI: display source resolution failed for monitor=%p",
                static_cast<void*>(target.monitor));
    return false;
  }

  // Entry points are gathered in a local table and copied to fn_ once every required one is
  // present, so a failure leaves fn_ as it was. Other methods use null entries in fn_ as a sign
  // that set-up has not been done.
  Entries found{};
  bool missing = false;
  const auto need = [&](const char* name, auto& slot) {
    // After the first miss the remaining lookups are skipped, so the log names the first missing
    // function and not the whole list.
    if (missing) return;
    const PFN_vkVoidFunction function = api_.vkGetInstanceProcAddr(instance, name);
    if (function == nullptr) {
      log_message(LogLevel::Error, "Vulkan WSI: missing %s", name);
      missing = true;
      return;
    }
    std::memcpy(&slot, &function, sizeof(function));
  };
  need("vkCreateWin32SurfaceKHR", found.create_win32_surface);
  need("vkDestroySurfaceKHR", found.destroy_surface);
  need("vkGetPhysicalDeviceProperties2", found.properties2);
  need("vkGetPhysicalDeviceFeatures2", found.features2);
  need("vkEnumerateDeviceExtensionProperties", found.device_extensions);
  need("vkGetPhysicalDeviceSurfaceSupportKHR", found.surface_support);
  need("vkGetPhysicalDeviceSurfaceCapabilitiesKHR", found.surface_capabilities);
  need("vkGetPhysicalDeviceSurfaceFormatsKHR", found.surface_formats);
  need("vkGetPhysicalDeviceSurfacePresentModesKHR", found.present_modes);
  need("vkGetPhysicalDeviceSurfaceCapabilities2KHR", found.surface_capabilities2);
  need("vkGetPhysicalDeviceSurfaceFormats2KHR", found.surface_formats2);
  if (missing) return false;
  // Optional, so it is fetched without need(). When it is null, prepare_device_extensions turns
  // exclusive fullscreen support off.
  found.present_modes2 = api_.vkGetInstanceProcAddr(instance, "vkGetPhysicalDeviceSurfacePresentModes2EXT");
  fn_ = found;

  return create_surface();
}

// Stores the new surface only on success and does not destroy an earlier one; move_surface does
// that before it calls this.
bool WsiPresenter::create_surface() {
  auto info = make_struct<VkWin32SurfaceCreateInfoKHR>(VK_STRUCTURE_TYPE_WIN32_SURFACE_CREATE_INFO_KHR);
  // The module handle is taken from the window itself, so a window created by another module also
  // works.
  info.hinstance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(target_.window, GWLP_HINSTANCE));
  info.hwnd = target_.window;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  const VkResult result =
      as<PFN_vkCreateWin32SurfaceKHR>(fn_.create_win32_surface)(instance_, &info, nullptr, &surface);
  log_at(result == VK_SUCCESS ? 3 : 1, "Vulkan WSI: create surface window=%p result=%d",
         static_cast<void*>(target_.window), static_cast<int>(result));
  if (result != VK_SUCCESS) return false;
  surface_ = surface;
  return true;
}

// The owner is passed by value, so the shared trace stays alive while move_surface overwrites
// target_.
bool WsiPresenter::recreate_surface() { return move_surface(target_.window, target_.owner); }

// Puts the presenter on another window, or on a fresh surface for the same one. It returns false
// when the requested window could not be used, even if the fallback to the previous window worked.
bool WsiPresenter::move_surface(HWND__* window, std::shared_ptr<WindowLifecycleTrace> owner) {
  // A lost Vulkan device or a window that is gone cannot be presented to
  // again; anything else gets a new surface.
  if (device_lost_ || destroyed_ || device_ == VK_NULL_HANDLE || !IsWindow(window)) return false;
  try {
    // Vulkan requires a surface's swapchains to be destroyed before the surface. wait_idle throws
    // on failure while retire_generations returns a result, and both end in the handler below with
    // the old surface still in place.
    wait_idle();
    check_wsi_result(retire_generations(), "retire swapchain for a new surface");
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan WSI surface recreation: %s", error.what());
    return false;
  }
  // Destroys the current surface, then tries the given window. target_ is changed even when this
  // fails, which is why the caller saves the previous window and owner first. Queue support is
  // asked again because it is a property of the surface as well as of the queue family.
  const auto usable_surface_on = [this](HWND__* on, std::shared_ptr<WindowLifecycleTrace> trace) {
    if (surface_ != VK_NULL_HANDLE) fn_.destroy_surface(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
    target_.window = on;
    target_.owner = std::move(trace);
    return create_surface() && supports_present_queue(physical_device_, queue_family_);
  };
  HWND__* const previous = target_.window;
  std::shared_ptr<WindowLifecycleTrace> previous_owner = target_.owner;
  if (!usable_surface_on(window, std::move(owner))) {
    log_message(LogLevel::Error, "Vulkan WSI surface recreation failed: window=%p", static_cast<void*>(window));
    // A refused move leaves the presenter on the window it had, when that
    // window can still be presented to.
    if (window != previous && IsWindow(previous) && usable_surface_on(previous, std::move(previous_owner))) {
      rebuild_needed_ = true;
    }
    return false;
  }
  // A new surface clears the failure left by a lost or refused one. A lost device was already
  // turned away at the top, so it cannot be revived here.
  failed_ = false;
  rebuild_needed_ = true;
  log_message(LogLevel::Info, "Vulkan WSI: surface recreated window=%p", static_cast<void*>(target_.window));
  return true;
}

// Decides whether a physical device may be used. The display match is logged but does not affect
// the answer; a candidate is refused for being a CPU device without permission or for an API
// version below 1.1.
bool WsiPresenter::accept_physical_device(VkPhysicalDevice physical_device) {
  if (fn_.properties2 == nullptr) return false;
  auto id = make_struct<VkPhysicalDeviceIDProperties>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ID_PROPERTIES);
  auto properties = make_struct<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  // Chaining the ID record makes the one query below return the adapter LUID together with the
  // ordinary properties.
  properties.pNext = &id;
  fn_.properties2(physical_device, &properties);
  bool owns_display = false;
  // The LUID bytes mean nothing unless the driver marks them valid; otherwise owns_display stays
  // false.
  if (id.deviceLUIDValid) {
    vk::AdapterLuid device_luid{};
    static_assert(sizeof(device_luid) == VK_LUID_SIZE);
    std::memcpy(&device_luid, id.deviceLUID, sizeof(device_luid));
    owns_display = device_luid.low == adapter_luid_.low && device_luid.high == adapter_luid_.high;
  }
  const VkPhysicalDeviceProperties& p = properties.properties;
  log_message(LogLevel::Debug, "Vulkan WSI: candidate=%s LUID_valid=%u owns_display=%d", p.deviceName,
              id.deviceLUIDValid ? 1u : 0u, owns_display ? 1 : 0);
  // Software devices need the setting to be exactly 1. The setting is read only for CPU devices,
  // as the type is tested first.
  if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU &&
      read_setting_int(L"Vulkan", L"AllowCpuDevice", 0) != 1) {
    log_message(LogLevel::Debug, "Vulkan WSI: candidate=%s refused reason=CPU device", p.deviceName);
    return false;
  }
  // Versions are packed with the major and minor numbers in the high bits, so a plain comparison
  // works: 1.0.200 is below 1.1.0 and is refused, while 1.1.0 passes.
  if (p.apiVersion < VK_API_VERSION_1_1) {
    log_message(LogLevel::Debug, "Vulkan WSI: candidate=%s refused reason=API below 1.1", p.deviceName);
    return false;
  }
  return true;
}

// Answers false until attach_instance has created a surface, so the order of set-up matters. A
// failed query counts as no support.
bool WsiPresenter::supports_present_queue(VkPhysicalDevice physical_device, uint32_t queue_family) {
  if (fn_.surface_support == nullptr || surface_ == VK_NULL_HANDLE) return false;
  VkBool32 supported = VK_FALSE;
  return fn_.surface_support(physical_device, queue_family, surface_, &supported) == VK_SUCCESS &&
         supported == VK_TRUE;
}

// Picks device extensions and features and links them into info. The pointers lead into members of
// this object, so the presenter must stay alive and this method must not run again until the
// device has been created. Each call overwrites physical_device_ and the capability flags, so the
// last call has to be for the device that is really used.
bool WsiPresenter::prepare_device_extensions(VkPhysicalDevice physical_device, VkDeviceCreateInfo& info) {
  if (fn_.device_extensions == nullptr) return false;
  physical_device_ = physical_device;
  uint32_t count = 0;
  if (fn_.device_extensions(physical_device, nullptr, &count, nullptr) != VK_SUCCESS) return false;
  std::vector<VkExtensionProperties> offered(count);
  const VkResult listed = fn_.device_extensions(physical_device, nullptr, &count, offered.data());
  if (listed != VK_SUCCESS && listed != VK_INCOMPLETE) return false;
  offered.resize(std::min<size_t>(count, offered.size()));

  if (!has_extension(offered, VK_KHR_SWAPCHAIN_EXTENSION_NAME)) {
    log_message(LogLevel::Debug, "Vulkan WSI: candidate lacks required device extension: VK_KHR_swapchain");
    return false;
  }
  // The device extension depends on the instance one, so it is ignored when the surface part was
  // not enabled, whatever the driver offers.
  const bool maintenance_offered =
      surface_maintenance1_ && has_extension(offered, VK_EXT_SWAPCHAIN_MAINTENANCE_1_EXTENSION_NAME);
  // Waiting for a present refers to it by its id, so one extension is of no use here without the
  // other.
  const bool present_wait_offered = has_extension(offered, VK_KHR_PRESENT_ID_EXTENSION_NAME) &&
                                    has_extension(offered, VK_KHR_PRESENT_WAIT_EXTENSION_NAME);

  // The records are members and not locals because info.pNext points at them after this method
  // returns. They are rebuilt on each call so that nothing from an earlier candidate remains.
  maintenance_features_ = make_struct<VkPhysicalDeviceSwapchainMaintenance1FeaturesEXT>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SWAPCHAIN_MAINTENANCE_1_FEATURES_EXT);
  present_id_features_ =
      make_struct<VkPhysicalDevicePresentIdFeaturesKHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_ID_FEATURES_KHR);
  present_wait_features_ = make_struct<VkPhysicalDevicePresentWaitFeaturesKHR>(
      VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PRESENT_WAIT_FEATURES_KHR);
  if (present_wait_offered) present_id_features_.pNext = &present_wait_features_;
  void* chain = nullptr;
  // Only records of offered extensions are linked for the query. With everything offered the chain
  // is maintenance, present id, present wait; with present wait alone it starts at present id.
  if (maintenance_offered) {
    maintenance_features_.pNext = present_wait_offered ? &present_id_features_ : nullptr;
    chain = &maintenance_features_;
  } else if (present_wait_offered) {
    chain = &present_id_features_;
  }
  if (chain != nullptr) {
    auto features = make_struct<VkPhysicalDeviceFeatures2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2);
    features.pNext = chain;
    fn_.features2(physical_device, &features);
  }
  // True when the extension is missing or its feature is reported off. Every later choice between
  // per-present fences and idling the device rests on this flag.
  legacy_copy_fence_ = !(maintenance_offered && maintenance_features_.swapchainMaintenance1 == VK_TRUE);
  present_wait_ = present_wait_offered && present_id_features_.presentId == VK_TRUE &&
                  present_wait_features_.presentWait == VK_TRUE;
  display_timing_available_ = has_extension(offered, VK_GOOGLE_DISPLAY_TIMING_EXTENSION_NAME);
  // Needs the extended present mode query too, since create_swapchain uses it to list modes for
  // the chosen exclusive state.
  exclusive_available_ =
      has_extension(offered, VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME) && fn_.present_modes2 != nullptr;

  // This list has to agree with the flags just set, because attach_device loads entry points
  // according to the same flags. info points into the vector's storage, so nothing may be added
  // after that pointer is taken below.
  device_extensions_.clear();
  device_extensions_.push_back(VK_KHR_SWAPCHAIN_EXTENSION_NAME);
  if (!legacy_copy_fence_) device_extensions_.push_back(VK_EXT_SWAPCHAIN_MAINTENANCE_1_EXTENSION_NAME);
  if (present_wait_) {
    device_extensions_.push_back(VK_KHR_PRESENT_ID_EXTENSION_NAME);
    device_extensions_.push_back(VK_KHR_PRESENT_WAIT_EXTENSION_NAME);
  }
  if (display_timing_available_) device_extensions_.push_back(VK_GOOGLE_DISPLAY_TIMING_EXTENSION_NAME);
  if (exclusive_available_) device_extensions_.push_back(VK_EXT_FULL_SCREEN_EXCLUSIVE_EXTENSION_NAME);

  log_message(LogLevel::Info, "Vulkan WSI: fullscreen transition policy=%s",
              exclusive_available_ ? (target_.exclusive ? "exclusive application controlled"
                                                        : "borderless, exclusive disallowed")
                                   : "driver default (exclusive extension unavailable)");

  // Only features that are both offered and reported are linked for creation.
  present_id_features_.pNext = present_wait_ ? &present_wait_features_ : nullptr;
  // The query filled the records with the supported values, so linking them again asks for just
  // those. For example, with maintenance on and presentWait reported false, the chain is the
  // maintenance record alone, although all three were linked for the query.
  if (!legacy_copy_fence_) {
    maintenance_features_.pNext = present_wait_ ? &present_id_features_ : nullptr;
    info.pNext = &maintenance_features_;
  } else {
    info.pNext = present_wait_ ? &present_id_features_ : nullptr;
  }
  info.enabledExtensionCount = static_cast<uint32_t>(device_extensions_.size());
  info.ppEnabledExtensionNames = device_extensions_.data();
  log_message(LogLevel::Info, "Vulkan WSI: present retirement=%s surface_maintenance1_enabled=%u swapchain_maintenance1=%u",
              legacy_copy_fence_ ? "legacy copy fence before semaphore-free present" : "native present fence",
              surface_maintenance1_ ? 1u : 0u, legacy_copy_fence_ ? 0u : 1u);
  return true;
}

// The handle is cleared after closing, so repeated calls do not close it twice.
void WsiPresenter::close_limiter_timer() {
  if (limiter_timer_ != nullptr) CloseHandle(limiter_timer_);
  limiter_timer_ = nullptr;
}

// Loads the device functions and creates the fences and command buffers for presentation. Each
// object goes straight into a member, so whatever exists when a later step fails is released by
// destroy(). Exceptions are turned into a false return.
bool WsiPresenter::attach_device(VkDevice device, VkQueue queue, uint32_t queue_family) {
  try {
    device_ = device;
    queue_ = queue;
    queue_family_ = queue_family;
    // Any limiter from an earlier attachment is dropped first, so a limit of 0 leaves no timer, no
    // frequency and a disarmed limiter.
    close_limiter_timer();
    limiter_frequency_ = 0;
    limiter_.disarm();

    if (target_.fps_limit != 0) {
      const uint64_t frequency = qpc_frequency();
      // Half of UINT64_MAX is the largest signed 64-bit value. At a limit of 60 the frequency may
      // be at most that value minus 60, so it fits the signed cast below and adding the rate
      // cannot overflow. The limit is checked first, before it is subtracted.
      if (target_.fps_limit > kMaxFpsLimit || frequency == 0 || frequency > (UINT64_MAX >> 1) - target_.fps_limit) {
        return false;
      }
      limiter_frequency_ = static_cast<int64_t>(frequency);
      if (!limiter_.arm(static_cast<int64_t>(frequency), target_.fps_limit)) return false;
      bool high_resolution = true;
      // SYNCHRONIZE allows waiting on the timer and TIMER_MODIFY_STATE allows setting it. Without
      // the manual-reset flag, the timer resets itself when a wait is satisfied.
      limiter_timer_ = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION,
                                              SYNCHRONIZE | TIMER_MODIFY_STATE);
      if (limiter_timer_ == nullptr) {
        high_resolution = false;
        limiter_timer_ = CreateWaitableTimerExW(nullptr, nullptr, 0, SYNCHRONIZE | TIMER_MODIFY_STATE);
      }
      const bool ready = limiter_timer_ != nullptr;
      log_at(ready ? 2 : 1, "VORLA frame limiter: rate=%u/%u Hz high_resolution_timer=%d ready=%d",
             target_.fps_limit, 1u, ready && high_resolution ? 1 : 0, ready ? 1 : 0);
      // A requested limit that cannot be timed fails the attachment instead of running without a
      // limit.
      if (!ready) return false;
    }

    // Starts as a copy of fn_ so that the instance entry points survive when the table is stored
    // back.
    Entries found = fn_;
    bool missing = false;
    const auto need = [&](const char* name, auto& slot) {
      if (missing) return;
      const PFN_vkVoidFunction function = api_.vkGetDeviceProcAddr(device, name);
      if (function == nullptr) {
        log_message(LogLevel::Error, "Vulkan WSI: missing %s", name);
        missing = true;
        return;
      }
      std::memcpy(&slot, &function, sizeof(function));
    };
    need("vkCreateSwapchainKHR", found.create_swapchain);
    need("vkDestroySwapchainKHR", found.destroy_swapchain);
    need("vkGetSwapchainImagesKHR", found.swapchain_images);
    need("vkAcquireNextImageKHR", found.acquire_next_image);
    need("vkQueuePresentKHR", found.queue_present);
    // The function belongs to swapchain maintenance, so demanding it on the legacy path would
    // reject devices that never enabled it.
    if (!legacy_copy_fence_) need("vkReleaseSwapchainImagesEXT", found.release_swapchain_images);
    need("vkCreateSemaphore", found.create_semaphore);
    need("vkDestroySemaphore", found.destroy_semaphore);
    need("vkCmdBlitImage", found.cmd_blit_image);
    if (missing) return false;
    // Both extensions below were enabled on the device, so a missing function is an error and
    // fails the attachment.
    if (exclusive_available_) {
      found.acquire_exclusive = api_.vkGetDeviceProcAddr(device, "vkAcquireFullScreenExclusiveModeEXT");
      found.release_exclusive = api_.vkGetDeviceProcAddr(device, "vkReleaseFullScreenExclusiveModeEXT");
      if (found.acquire_exclusive == nullptr || found.release_exclusive == nullptr) return false;
    }
    if (present_wait_) {
      found.wait_for_present = resolve_device<PFN_vkWaitForPresentKHR>(api_, device, "vkWaitForPresentKHR");
      if (found.wait_for_present == nullptr) return false;
    }
    // Timing is only telemetry: a missing function switches it off and the attachment goes on.
    if (display_timing_available_) {
      found.past_presentation_timing =
          resolve_device<PFN_vkGetPastPresentationTimingGOOGLE>(api_, device, "vkGetPastPresentationTimingGOOGLE");
      if (found.past_presentation_timing == nullptr) display_timing_available_ = false;
    }
    fn_ = found;

    // The same starting state that retire_generations restores for each new swapchain.
    timing_history_generation_ = 0;
    timing_history_.restart(0);
    first_timing_id_ = 1;
    last_timing_id_ = 0;
    timing_ids_exhausted_ = false;
    log_message(LogLevel::Info,
                "Vulkan display telemetry: driver_timing=%u source=VK_GOOGLE_display_timing "
                "collection=after_successful_queue_present unavailable_is_not_refresh_fps=1",
                display_timing_available_ ? 1u : 0u);

    auto fence_info = make_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    check_wsi_result(api_.vkCreateFence(device, &fence_info, nullptr, &acquisition_fence_), "create acquisition fence");
    // The pools are created without the flag for resetting single buffers, so a command buffer is
    // recycled by resetting its pool. One pool per slot lets one slot be reused while another is
    // still in flight.
    for (CopySlot& slot : copy_slots_) {
      auto pool_info = make_struct<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
      pool_info.queueFamilyIndex = queue_family;
      check_wsi_result(api_.vkCreateCommandPool(device, &pool_info, nullptr, &slot.pool),
                       "create presentation command pool");
      auto allocate = make_struct<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
      allocate.commandPool = slot.pool;
      allocate.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
      allocate.commandBufferCount = 1;
      check_wsi_result(api_.vkAllocateCommandBuffers(device, &allocate, &slot.commands),
                       "allocate presentation command buffer");
      check_wsi_result(api_.vkCreateFence(device, &fence_info, nullptr, &slot.fence), "create copy fence");
    }
    log_message(LogLevel::Info, "Vulkan WSI: device attached queue=%u vsync=%s present_fences=%u", queue_family,
                vk::vsync_name(target_.vsync), legacy_copy_fence_ ? 0u : 1u);
    return true;
  } catch (const std::exception& error) {
    log_message(LogLevel::Error, "Vulkan WSI attach: %s", error.what());
    return false;
  }
}

// ---------------------------------------------------------------- generations

PresentStatus WsiPresenter::classify_result(VkResult result, const char* operation) {
  // The result is logged before it is sorted. The cases below turn it into a status and also set
  // the flags that steer the next calls, so calling this is more than a translation.
  log_generation(vk::log_level_for_result(result), operation, result);
  switch (vk::classify_vk_result(result)) {
    case vk::ResultClass::Success: return PresentStatus::Presented;
    case vk::ResultClass::NotReady: return PresentStatus::Retry;
    case vk::ResultClass::Rebuild:
      rebuild_needed_ = true;
      return PresentStatus::Rebuild;
    // exclusive_lost_ survives the rebuild that follows, so create_swapchain asks for a borderless
    // swapchain until reset() clears the flag.
    case vk::ResultClass::ExclusiveLost:
      exclusive_attempted_ = true;
      exclusive_held_ = false;
      exclusive_lost_ = true;
      rebuild_needed_ = true;
      log_message(LogLevel::Info, "Vulkan exclusive access lost; rebuilding for borderless composition, retry on Reset");
      return PresentStatus::Rebuild;
    // Sets failed_ but not device_lost_, so move_surface can still recover by making a new
    // surface. A lost device has no way back here.
    case vk::ResultClass::SurfaceLost:
      failed_ = true;
      return PresentStatus::SurfaceLost;
    case vk::ResultClass::DeviceLost:
      failed_ = true;
      device_lost_ = true;
      return PresentStatus::DeviceLost;
    // Unsorted errors leave the switch and end as Failed.
    case vk::ResultClass::Other: break;
  }
  failed_ = true;
  return PresentStatus::Failed;
}

// Ensures that a swapchain fits the window, keeping the current one when it can. Presented here
// means that a usable swapchain exists, not that a frame was shown. Some failures come back as a
// status and others are thrown by check_wsi_result, so a caller has to deal with both.
PresentStatus WsiPresenter::create_swapchain() {
  RECT client{};
  if (!GetClientRect(target_.window, &client)) {
    log_generation(1, "client extent", VK_ERROR_SURFACE_LOST_KHR);
    failed_ = true;
    return PresentStatus::SurfaceLost;
  }
  // A minimised or empty window cannot have a swapchain. Retry leaves the current generation and
  // all flags alone, so work resumes once the window has a size again.
  if (IsIconic(target_.window) || client.right - client.left <= 0 || client.bottom - client.top <= 0) {
    return PresentStatus::Retry;
  }
  const uint32_t client_width = static_cast<uint32_t>(client.right - client.left);
  const uint32_t client_height = static_cast<uint32_t>(client.bottom - client.top);

  // The caller's wish stays in target_.exclusive; a loss of exclusive access only suppresses it
  // until the next reset.
  const bool exclusive_attempt = target_.exclusive && !exclusive_lost_;
  auto win32_info =
      make_struct<VkSurfaceFullScreenExclusiveWin32InfoEXT>(VK_STRUCTURE_TYPE_SURFACE_FULL_SCREEN_EXCLUSIVE_WIN32_INFO_EXT);
  win32_info.hmonitor = target_.monitor;
  auto exclusive_info =
      make_struct<VkSurfaceFullScreenExclusiveInfoEXT>(VK_STRUCTURE_TYPE_SURFACE_FULL_SCREEN_EXCLUSIVE_INFO_EXT);
  auto surface_info = make_struct<VkPhysicalDeviceSurfaceInfo2KHR>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SURFACE_INFO_2_KHR);
  surface_info.surface = surface_;
  // These records may be linked only when the extension was enabled. The monitor record goes with
  // application-controlled mode alone.
  if (exclusive_available_) {
    exclusive_info.fullScreenExclusive = exclusive_attempt ? VK_FULL_SCREEN_EXCLUSIVE_APPLICATION_CONTROLLED_EXT
                                                           : VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT;
    exclusive_info.pNext = exclusive_attempt ? &win32_info : nullptr;
    surface_info.pNext = &exclusive_info;
  }
  auto exclusive_caps = make_struct<VkSurfaceCapabilitiesFullScreenExclusiveEXT>(
      VK_STRUCTURE_TYPE_SURFACE_CAPABILITIES_FULL_SCREEN_EXCLUSIVE_EXT);
  auto caps2 = make_struct<VkSurfaceCapabilities2KHR>(VK_STRUCTURE_TYPE_SURFACE_CAPABILITIES_2_KHR);
  // The record belongs to the extension: a driver that does not offer it
  // need not know its structure type.
  if (exclusive_attempt && exclusive_available_) caps2.pNext = &exclusive_caps;
  VkResult result = fn_.surface_capabilities2(physical_device_, &surface_info, &caps2);
  if (result != VK_SUCCESS) return classify_result(result, "surface capabilities");

  // Three conditions: exclusive is wanted, the extension is there and this surface reports support
  // for it.
  bool exclusive_now = exclusive_attempt && exclusive_available_ && exclusive_caps.fullScreenExclusiveSupported == VK_TRUE;
  const bool exclusive_refused = exclusive_attempt && exclusive_available_ && !exclusive_now;
  // The first answer was for exclusive mode, so the query is repeated for borderless. caps2 is
  // rebuilt to unlink the exclusive record. surface_info still points at the changed
  // exclusive_info, so the format, mode and creation calls below follow the borderless choice too.
  if (exclusive_refused) {
    exclusive_info.fullScreenExclusive = VK_FULL_SCREEN_EXCLUSIVE_DISALLOWED_EXT;
    exclusive_info.pNext = nullptr;
    caps2 = make_struct<VkSurfaceCapabilities2KHR>(VK_STRUCTURE_TYPE_SURFACE_CAPABILITIES_2_KHR);
    result = fn_.surface_capabilities2(physical_device_, &surface_info, &caps2);
    if (result != VK_SUCCESS) return classify_result(result, "borderless surface capabilities");
  }
  const VkSurfaceCapabilitiesKHR& caps = caps2.surfaceCapabilities;

  const VkExtent2D extent = vk::choose_extent(caps, client_width, client_height);
  // The surface can report no area even though the client rectangle had some, for instance when
  // the window is minimised between the two queries.
  if (extent.width == 0 || extent.height == 0) return PresentStatus::Retry;
  // The usual exit for a steady window: with a 1920x1080 swapchain and a chosen extent of
  // 1920x1080, nothing is rebuilt. rebuild_needed_ overrides this for changes that do not show in
  // the size.
  if (!rebuild_needed_ && swapchain_ != VK_NULL_HANDLE && extent.width == extent_.width &&
      extent.height == extent_.height) {
    return PresentStatus::Presented;
  }
  // Said when a generation is built on it, not on every frame that keeps one.
  if (exclusive_refused) {
    log_message(LogLevel::Info, "Vulkan exclusive unsupported on selected surface; using borderless composition");
  }

  // Frames reach the swapchain image by a blit, which needs transfer-destination usage, and the
  // swapchain below is created with the identity transform.
  if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0 ||
      (caps.supportedTransforms & VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR) == 0) {
    return refuse_generation("surface transfer/identity requirements");
  }

  uint32_t count = 0;
  check_wsi_result(fn_.surface_formats2(physical_device_, &surface_info, &count, nullptr), "surface format count");
  // Every element must carry its structure type before the driver fills it, so the vector is made
  // from copies of a prepared record.
  std::vector<VkSurfaceFormat2KHR> formats2(count, make_struct<VkSurfaceFormat2KHR>(VK_STRUCTURE_TYPE_SURFACE_FORMAT_2_KHR));
  result = fn_.surface_formats2(physical_device_, &surface_info, &count, formats2.data());
  // A truncated list is still usable, and check_wsi_result would throw on VK_INCOMPLETE.
  if (result != VK_INCOMPLETE) check_wsi_result(result, "surface formats");
  formats2.resize(std::min<size_t>(count, formats2.size()));
  std::vector<VkSurfaceFormatKHR> formats;
  for (const VkSurfaceFormat2KHR& f : formats2) formats.push_back(f.surfaceFormat);
  VkSurfaceFormatKHR chosen{};
  if (!vk::choose_surface_format(formats, chosen)) return refuse_generation("UNORM surface format");

  VkFormatProperties source_props{}, target_props{};
  // The blit reads B8G8R8A8_UNORM and writes the chosen format, and support for each direction is
  // reported separately per format.
  api_.vkGetPhysicalDeviceFormatProperties(physical_device_, VK_FORMAT_B8G8R8A8_UNORM, &source_props);
  api_.vkGetPhysicalDeviceFormatProperties(physical_device_, chosen.format, &target_props);
  if ((source_props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_SRC_BIT) == 0 ||
      (target_props.optimalTilingFeatures & VK_FORMAT_FEATURE_BLIT_DST_BIT) == 0) {
    return refuse_generation("surface blit requirements");
  }

  std::vector<VkPresentModeKHR> modes;
  // The extended query takes surface_info, so the modes it lists match the exclusive setting; the
  // plain query knows only the surface.
  if (exclusive_available_) {
    const auto modes2 = as<PFN_vkGetPhysicalDeviceSurfacePresentModes2EXT>(fn_.present_modes2);
    check_wsi_result(modes2(physical_device_, &surface_info, &count, nullptr), "present mode count");
    modes.resize(count);
    result = modes2(physical_device_, &surface_info, &count, modes.data());
  } else {
    check_wsi_result(fn_.present_modes(physical_device_, surface_, &count, nullptr), "present mode count");
    modes.resize(count);
    result = fn_.present_modes(physical_device_, surface_, &count, modes.data());
  }
  if (result != VK_INCOMPLETE) check_wsi_result(result, "present modes");
  modes.resize(std::min<size_t>(count, modes.size()));

  // Either latest-frame flag counts as a request. Once the swapchain exists both are set to what
  // was really chosen, so a refused request is not repeated by itself.
  const vk::PresentModeChoice choice = vk::choose_present_mode(
      {target_.vsync, exclusive_now, present_wait_, latest_frame_requested_ || latest_frame_active_, modes});
  const uint32_t image_count = vk::choose_image_count(caps.minImageCount, caps.maxImageCount, choice.mode);
  log_message(LogLevel::Info,
              "Vulkan WSI policy: requested=%s selected=%s scheduler=%s fallback=%d min_images=%u max_images=%u "
              "requested_images=%u fps_limit=%u",
              vk::vsync_name(target_.vsync), vk::present_mode_name(choice.mode),
              choice.latest_frame ? "latest-frame-present-wait" : "native", choice.fallback ? 1 : 0,
              caps.minImageCount, caps.maxImageCount, image_count, target_.fps_limit);
  // These messages explain why the chosen mode differs from the requested one; they change
  // nothing.
  if (target_.vsync == static_cast<uint32_t>(vk::VsyncMode::Fast) && choice.mode != VK_PRESENT_MODE_MAILBOX_KHR &&
      !choice.latest_frame) {
    log_message(LogLevel::Info,
                "Fast VSync unavailable on this surface; using regular VSync (FIFO), which can limit rendering to "
                "refresh rate");
  } else if (target_.vsync == static_cast<uint32_t>(vk::VsyncMode::Off) && choice.mode == VK_PRESENT_MODE_MAILBOX_KHR) {
    log_message(LogLevel::Info, "VSync Off: IMMEDIATE unavailable; MAILBOX permits rendering beyond refresh with synchronized display");
  } else if (target_.vsync == static_cast<uint32_t>(vk::VsyncMode::Off) && choice.mode == VK_PRESENT_MODE_FIFO_KHR) {
    log_message(LogLevel::Info, "VSync Off: IMMEDIATE and MAILBOX unavailable; FIFO synchronizes and can limit rendering to refresh");
  }

  VkCompositeAlphaFlagBitsKHR alpha;
  // Opaque is preferred so that the desktop cannot show through. Inherit leaves blending to the
  // window system and is the only fallback accepted.
  if (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR) {
    alpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  } else if (caps.supportedCompositeAlpha & VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR) {
    alpha = VK_COMPOSITE_ALPHA_INHERIT_BIT_KHR;
  } else {
    return refuse_generation("opaque presentation");
  }

  // Everything that can refuse the surface has been checked by now, so a refusal above leaves the
  // old swapchain in place. From here it is gone, even if creating the new one fails.
  wait_idle();
  check_wsi_result(retire_generations(), "retire swapchain for recreation");

  const bool transfer_src = (caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_SRC_BIT) != 0;
  auto create = make_struct<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
  // Hands the exclusive settings used for the queries to the swapchain; the pointer is null when
  // the extension is absent.
  create.pNext = surface_info.pNext;
  create.surface = surface_;
  create.minImageCount = image_count;
  create.imageFormat = chosen.format;
  create.imageColorSpace = chosen.colorSpace;
  create.imageExtent = extent;
  create.imageArrayLayers = 1;
  // Transfer-source usage is added only if the surface supports it, and transfer_src_ records
  // whether the images can be read back.
  create.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT | (transfer_src ? VK_IMAGE_USAGE_TRANSFER_SRC_BIT : 0);
  create.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  create.preTransform = VK_SURFACE_TRANSFORM_IDENTITY_BIT_KHR;
  create.compositeAlpha = alpha;
  create.presentMode = choice.mode;
  // Clipping lets the driver skip pixels that are not visible. It is turned off when the aspect
  // ratio is preserved.
  create.clipped = preserve_aspect_ ? VK_FALSE : VK_TRUE;
  // The previous swapchain was destroyed above, so there is none to hand over.
  create.oldSwapchain = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  result = fn_.create_swapchain(device_, &create, nullptr, &swapchain);
  // swapchain_ is still null on this path, so the next call cannot mistake the old size for a
  // usable swapchain.
  if (result != VK_SUCCESS) return classify_result(result, "create swapchain");

  swapchain_ = swapchain;
  transfer_src_ = transfer_src;
  latest_frame_active_ = choice.latest_frame;
  latest_frame_requested_ = choice.latest_frame;
  exclusive_this_generation_ = exclusive_now;
  present_mode_ = choice.mode;
  extent_ = extent;
  format_ = chosen.format;
  // Exclusive access belongs to one swapchain, so its progress starts again. exclusive_lost_ is
  // deliberately not among these, as it must outlast the generation.
  exclusive_last_focus_ = false;
  exclusive_attempted_ = false;
  exclusive_held_ = false;
  // Counted after successful creation, so a failed attempt uses up no number.
  ++generation_;

  check_wsi_result(fn_.swapchain_images(device_, swapchain_, &count, nullptr), "swapchain image count");
  std::vector<VkImage> images(count);
  result = fn_.swapchain_images(device_, swapchain_, &count, images.data());
  if (result != VK_INCOMPLETE) check_wsi_result(result, "swapchain images");
  images.resize(std::min<size_t>(count, images.size()));
  // The driver may create more images than requested, so the records are sized from the real list.
  // Their order is that of the image indices: record 2 belongs to the image that acquisition
  // reports as index 2.
  present_records_.assign(images.size(), PresentRecord{});
  for (size_t i = 0; i < images.size(); ++i) present_records_[i].image = images[i];
  // Per-image semaphores and fences are needed only for native present fences. On the legacy path
  // the handles stay unset and retirement skips them.
  if (!legacy_copy_fence_) {
    for (PresentRecord& record : present_records_) {
      auto semaphore_info = make_struct<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
      check_wsi_result(fn_.create_semaphore(device_, &semaphore_info, nullptr, &record.semaphore),
                       "create present semaphore");
      auto fence_info = make_struct<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
      check_wsi_result(api_.vkCreateFence(device_, &fence_info, nullptr, &record.fence), "create present fence");
    }
  }
  rebuild_needed_ = false;
  log_message(LogLevel::Info, "Vulkan WSI: swapchain generation=%llu extent=%ux%u images=%u format=%d mode=%d",
              static_cast<unsigned long long>(generation_), extent_.width, extent_.height,
              static_cast<unsigned>(present_records_.size()), static_cast<int>(format_), static_cast<int>(present_mode_));
  return PresentStatus::Presented;
}

// The wait is limited by fence_wait_ns_. A timeout comes back as VK_TIMEOUT, which is not
// VK_SUCCESS, so callers treat the work as unfinished.
VkResult WsiPresenter::wait_fence(VkFence fence) const {
  return api_.vkWaitForFences(device_, 1, &fence, VK_TRUE, fence_wait_ns_);
}

// Drops the slot's hold on its source image and lease. Call it only once the copy is known to be
// finished, because the GPU reads that image until then.
void WsiPresenter::release_copy_slot(CopySlot& slot) {
  slot.image.reset();
  slot.lease.reset();
}

// Makes a slot reusable. On a timeout or error the slot stays pending and keeps its image and
// lease, so the wait can be tried again. A slot with nothing pending succeeds at once.
VkResult WsiPresenter::wait_copy_slot(CopySlot& slot, uint64_t timeout_ns) {
  if (slot.pending) {
    Stretch wait(*this, 11, kTimerCopyWait);
    const VkResult result = api_.vkWaitForFences(device_, 1, &slot.fence, VK_TRUE, timeout_ns);
    wait.end(result);
    if (result != VK_SUCCESS) return result;
    slot.pending = false;
  }
  release_copy_slot(slot);
  return VK_SUCCESS;
}

// Without present fences, idling the device is the proof used that earlier presents are done.
// Vulkan requires that no other thread uses the device's queues during this call.
VkResult WsiPresenter::legacy_cold_idle() {
  const VkResult result = api_.vkDeviceWaitIdle(device_);
  log_at(result == VK_SUCCESS ? 3 : 1,
         "Vulkan WSI legacy cold idle compatibility boundary: result=%d native_present_fence_proof=0",
         static_cast<int>(result));
  // A lost device runs nothing any more, so it counts as idle. The loss is kept in device_lost_
  // because the caller sees only success.
  if (result == VK_SUCCESS || result == VK_ERROR_DEVICE_LOST) {
    legacy_presented_since_idle_ = false;
    if (result == VK_ERROR_DEVICE_LOST) device_lost_ = true;
    return VK_SUCCESS;
  }
  return result;
}

// Gives back an image that was acquired but not presented. It needs swapchain maintenance, as the
// function is loaded only then, and the GPU must be finished with the image.
VkResult WsiPresenter::release_acquired_image() {
  auto release = make_struct<VkReleaseSwapchainImagesInfoEXT>(VK_STRUCTURE_TYPE_RELEASE_SWAPCHAIN_IMAGES_INFO_EXT);
  release.swapchain = swapchain_;
  release.imageIndexCount = 1;
  release.pImageIndices = &acquired_image_;
  const VkResult result = fn_.release_swapchain_images(device_, &release);
  log_at(result == VK_SUCCESS ? 4 : 1, "Vulkan WSI: release acquired image=%u result=%d", acquired_image_,
         static_cast<int>(result));
  if (result == VK_SUCCESS) {
    image_acquired_ = false;
    return VK_SUCCESS;
  }
  // Reported as success so that retirement can go on. image_acquired_ stays set here and is
  // cleared later by retire_generations.
  if (result == VK_ERROR_DEVICE_LOST) {
    device_lost_ = true;
    return VK_SUCCESS;
  }
  return result;
}

// Ends the current swapchain in two phases: prove that all work on it is finished, then release
// and destroy. An unproven wait returns before anything is destroyed, and the flags already
// cleared stay cleared, so a later call resumes at the unfinished item. It is also valid with no
// swapchain at all.
VkResult WsiPresenter::retire_generations() noexcept {
  // The relayed present uses the swapchain; what it answers is no answer
  // for the next generation.
  finish_relayed_present();
  relayed_failure_.reset();
  // Proves one fence idle; the first unproven result is returned as is.
  const auto retire_wait = [this](VkFence fence, const char* operation) {
    const VkResult result = wait_fence(fence);
    log_at(result == VK_SUCCESS ? 4 : 1, "Vulkan WSI: %s result=%d", operation, static_cast<int>(result));
    // Device loss is passed on as a result, but the callers below accept it like success, since
    // nothing can still be running.
    if (result == VK_ERROR_DEVICE_LOST) device_lost_ = true;
    return result;
  };
  for (CopySlot& slot : copy_slots_) {
    if (!slot.pending) continue;
    const VkResult result = retire_wait(slot.fence, "retire copy");
    if (result != VK_SUCCESS && result != VK_ERROR_DEVICE_LOST) return result;
    slot.pending = false;
  }
  // The fence is reused by later acquisitions, so a signal still to come must have arrived before
  // the flag is dropped.
  if (acquisition_pending_) {
    const VkResult result = retire_wait(acquisition_fence_, "retire acquisition");
    if (result != VK_SUCCESS && result != VK_ERROR_DEVICE_LOST) return result;
    acquisition_pending_ = false;
  }
  if (!legacy_copy_fence_) {
    for (PresentRecord& record : present_records_) {
      if (!record.fence_pending) continue;
      const VkResult result = retire_wait(record.fence, "retire present");
      if (result != VK_SUCCESS && result != VK_ERROR_DEVICE_LOST) return result;
      record.fence_pending = false;
    }
  }
  // One device-wide wait covers all presents since the last one. The flag avoids a second wait
  // when wait_idle has just done it.
  if (legacy_copy_fence_ && legacy_presented_since_idle_ && !device_lost_) {
    const VkResult result = legacy_cold_idle();
    if (result != VK_SUCCESS) return result;
  }
  // An image still held by the application goes back before its swapchain is destroyed. The legacy
  // path has no call for this.
  if (image_acquired_ && !device_lost_ && !legacy_copy_fence_ && swapchain_ != VK_NULL_HANDLE) {
    const VkResult result = release_acquired_image();
    if (result != VK_SUCCESS) return result;
  }

  // Past the last early return: every wait has been proven, so source images can be let go and
  // objects destroyed.
  for (CopySlot& slot : copy_slots_) release_copy_slot(slot);
  acquisition_pending_ = false;
  image_acquired_ = false;
  acquired_suboptimal_ = false;
  legacy_present_outstanding_ = false;

  // A semaphore may be destroyed only after the present waiting on it is finished, which the
  // present fences have shown. Records without handles are passed over.
  for (PresentRecord& record : present_records_) {
    if (record.semaphore != VK_NULL_HANDLE) fn_.destroy_semaphore(device_, record.semaphore, nullptr);
    if (record.fence != VK_NULL_HANDLE) api_.vkDestroyFence(device_, record.fence, nullptr);
  }
  present_records_.clear();

  last_present_pending_ = false;
  // Present ids have to increase only within one swapchain, so the count starts again with the
  // next. The timing history restarts with it, tagged with the generation being retired.
  present_id_counter_ = 0;
  last_timing_id_ = 0;
  timing_ids_exhausted_ = false;
  first_timing_id_ = 1;
  timing_history_generation_ = generation_;
  timing_history_.restart(generation_);

  legacy_presented_since_idle_ = false;
  // The release call names the swapchain and so has to come before its destruction. A failure is
  // logged and does not stop retirement.
  if (swapchain_ != VK_NULL_HANDLE && exclusive_held_ && !device_lost_) {
    const VkResult result = as<PFN_vkReleaseFullScreenExclusiveModeEXT>(fn_.release_exclusive)(device_, swapchain_);
    log_at(result == VK_SUCCESS ? 3 : 1, "Vulkan exclusive release on retirement: result=%d",
           static_cast<int>(result));
  }
  exclusive_last_focus_ = false;
  exclusive_attempted_ = false;
  exclusive_held_ = false;
  exclusive_this_generation_ = false;

  if (swapchain_ != VK_NULL_HANDLE) {
    fn_.destroy_swapchain(device_, swapchain_, nullptr);
    log_message(LogLevel::Debug, "Vulkan WSI: destroy swapchain generation=%llu",
                static_cast<unsigned long long>(generation_));
  }
  // With the handle null, create_swapchain cannot take its early exit and must build a new
  // generation.
  swapchain_ = VK_NULL_HANDLE;
  extent_ = {};
  return VK_SUCCESS;
}

// Finishes all presentation work but keeps the swapchain. Unlike retire_generations it throws on
// failure, and a fence wait that reports device loss is a failure here too. Copy slots also drop
// their source images on the way.
void WsiPresenter::wait_idle() {
  finish_relayed_present();
  for (CopySlot& slot : copy_slots_) {
    const VkResult result = wait_copy_slot(slot, fence_wait_ns_);
    check_wsi_result(result, "wait presentation copy slot");
  }
  if (acquisition_pending_) {
    check_wsi_result(wait_fence(acquisition_fence_), "wait presentation acquisition");
    acquisition_pending_ = false;
  }
  // The legacy path ends here, having neither present fences to wait for nor a way to return an
  // acquired image.
  if (legacy_copy_fence_) {
    if (legacy_presented_since_idle_ && !device_lost_) {
      check_wsi_result(legacy_cold_idle(), "legacy cold presentation idle");
    }
    return;
  }
  if (image_acquired_ && !device_lost_ && swapchain_ != VK_NULL_HANDLE) {
    check_wsi_result(release_acquired_image(), "release presentation acquisition");
  }
  // A record's flag is cleared only after its own wait succeeds, so an exception leaves the
  // remaining ones marked as pending.
  for (PresentRecord& record : present_records_) {
    if (!record.fence_pending) continue;
    check_wsi_result(wait_fence(record.fence), "wait presentation completion");
    record.fence_pending = false;
  }
}

// Applies new presentation settings. Both waits come first, so if either throws, the old settings
// stay in force.
void WsiPresenter::reset(uint32_t vsync, bool exclusive) {
  wait_idle();
  check_wsi_result(retire_generations(), "retire swapchain for reset");
  target_.vsync = vsync;
  target_.exclusive = exclusive;
  // This is what allows exclusive fullscreen to be tried again after it was lost.
  exclusive_lost_ = false;
  latest_frame_active_ = false;
  // Arming again keeps the period and forgets the deadline.
  if (limiter_frequency_ != 0) limiter_.arm(limiter_frequency_, target_.fps_limit);
  // Nothing is created here; the next create_swapchain call builds with the new settings. failed_
  // is left as it is and shows up as fatal in the log line.
  rebuild_needed_ = true;
  log_message(LogLevel::Info, "Vulkan WSI: reset vsync=%s fatal=%d", vk::vsync_name(vsync), failed_ ? 1 : 0);
}

// For a caller that already knows the device's state. Loss or a successful idle replaces the fence
// waits on the native path; on the legacy path it replaces only the device-wide wait, and pending
// copies are still waited for. With neither, retirement does all its normal waits.
VkResult WsiPresenter::retire_for_shutdown(bool device_lost, bool idle_ok) {
  if (device_lost) device_lost_ = true;
  if (!legacy_copy_fence_ && (device_lost || idle_ok)) {
    // The device is idle or gone: nothing it held can still be in flight.
    for (CopySlot& slot : copy_slots_) slot.pending = false;
    for (PresentRecord& record : present_records_) record.fence_pending = false;
  }
  if (device_lost || idle_ok) legacy_presented_since_idle_ = false;
  return retire_generations();
}

void WsiPresenter::destroy() noexcept {
  if (destroyed_) return;
  // Set before any work, so a second call does nothing and move_surface refuses from now on.
  destroyed_ = true;
  if (device_ != VK_NULL_HANDLE) {
    const VkResult result = retire_generations();
    // Vulkan forbids destroying objects the GPU may still be using. An unproven result is
    // therefore handed over here, ahead of all the destruction below.
    if (result != VK_SUCCESS) vk::terminate_unproven_completion("presentation retirement", result);
    if (capture_buffer_ != VK_NULL_HANDLE || capture_memory_ != VK_NULL_HANDLE) {
      // The mapping is undone first, then the buffer goes before the memory it is bound to.
      if (capture_mapped_ != nullptr) api_.vkUnmapMemory(device_, capture_memory_);
      if (capture_buffer_ != VK_NULL_HANDLE) api_.vkDestroyBuffer(device_, capture_buffer_, nullptr);
      if (capture_memory_ != VK_NULL_HANDLE) api_.vkFreeMemory(device_, capture_memory_, nullptr);
    }
    capture_buffer_ = VK_NULL_HANDLE;
    capture_memory_ = VK_NULL_HANDLE;
    capture_mapped_ = nullptr;
    capture_bytes_ = 0;
    if (acquisition_fence_ != VK_NULL_HANDLE) api_.vkDestroyFence(device_, acquisition_fence_, nullptr);
    acquisition_fence_ = VK_NULL_HANDLE;
    for (CopySlot& slot : copy_slots_) {
      if (slot.fence != VK_NULL_HANDLE) api_.vkDestroyFence(device_, slot.fence, nullptr);
      // Destroying the pool frees its command buffer as well, so the handle below only has to be
      // cleared.
      if (slot.pool != VK_NULL_HANDLE) api_.vkDestroyCommandPool(device_, slot.pool, nullptr);
      slot.fence = VK_NULL_HANDLE;
      slot.pool = VK_NULL_HANDLE;
      slot.commands = VK_NULL_HANDLE;
    }
    // The device is not destroyed here, nor is the instance further down. Whoever created them
    // must do that after this call, since everything above still needs them.
    device_ = VK_NULL_HANDLE;
  }
  // Comes after retirement has destroyed the swapchain built on it. It stands outside the device
  // branch because a surface exists even if no device was ever attached.
  if (surface_ != VK_NULL_HANDLE) {
    fn_.destroy_surface(instance_, surface_, nullptr);
    surface_ = VK_NULL_HANDLE;
  }
  log_message(LogLevel::Debug, "Vulkan WSI: destroyed generations=%llu frames=%llu",
              static_cast<unsigned long long>(generation_), static_cast<unsigned long long>(frame_));
  device_extensions_.clear();
  present_records_.clear();
  close_limiter_timer();
  // Covers slots when no device was attached and retirement did not run; otherwise they are
  // already empty.
  for (CopySlot& slot : copy_slots_) release_copy_slot(slot);
  // The window's trace is kept until the surface on that window is gone.
  target_.owner.reset();
  instance_ = VK_NULL_HANDLE;
}

}  // namespace vorla
