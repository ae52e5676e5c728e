// The factory the game holds: forwards every call to the back end's factory,
// names each adapter after its display, logs adapter queries and device
// creation, and locks the back-end selection once the first device exists.

#include "runtime/entry/direct3d_proxy.h"

#include <windows.h>

#include <d3d8.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/log.h"
#include "runtime/interfaces/interface_ids.h"
#include "runtime/core/settings.h"
#include "runtime/entry/backend_selection.h"
#include "runtime/entry/device_proxy.h"
#include "runtime/entry/loading/loading_indicator.h"
#include "runtime/interfaces/forwarding.h"
#include "runtime/launcher/launcher_services.h"
#include "runtime/launcher/modern/display_choices.h"
#include "runtime/startup/display/monitor_snapshot.h"

namespace vorla {
namespace {

// The size includes the terminating zero, so a label can use at most 511 characters.
constexpr std::size_t kDescriptionChars = sizeof(D3DADAPTER_IDENTIFIER8::Description);
static_assert(kDescriptionChars == 512);

// Holds one reference to the back end's factory, the forwarding base's inner
// factory.
class Direct3DProxy final : public ForwardingDirect3D8<Direct3DProxy> {
 public:
  // Takes over the caller's reference without an AddRef; the destructor gives it back.
  explicit Direct3DProxy(IDirect3D8* inner) : ForwardingDirect3D8(inner) {}
  Direct3DProxy(const Direct3DProxy&) = delete;
  Direct3DProxy& operator=(const Direct3DProxy&) = delete;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!native::is_own_interface(iid, native::kIidDirect3D8)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *out = platform_interface(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // Kept in a local because references_ no longer exists once the object has deleted itself.
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }

  HRESULT STDMETHODCALLTYPE GetAdapterIdentifier(UINT adapter, DWORD flags,
                                                 D3DADAPTER_IDENTIFIER8* identifier) override;
  HRESULT STDMETHODCALLTYPE CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                         DWORD behaviour_flags,
                                         D3DPRESENT_PARAMETERS* parameters,
                                         IDirect3DDevice8** out_device) override;

  // Called before the proxy is handed out. Until then the list is empty and adapters keep the
  // names the back end gives them.
  void adopt_displays(std::vector<startup::MonitorSnapshotEntry> displays) {
    displays_ = std::move(displays);
  }

 private:
  ~Direct3DProxy() { inner_->Release(); }

  std::atomic<ULONG> references_{1};
  // The entry at an adapter's ordinal labels that adapter.
  std::vector<startup::MonitorSnapshotEntry> displays_;
};

HRESULT Direct3DProxy::GetAdapterIdentifier(UINT adapter, DWORD flags,
                                            D3DADAPTER_IDENTIFIER8* identifier) {
  // The back end fills the structure first; only a successful, non-null result is renamed below.
  const HRESULT hr = inner_->GetAdapterIdentifier(adapter, flags, identifier);
  if (FAILED(hr) || identifier == nullptr) return hr;

  // Keeps the back end's own name for the log, since the label may overwrite it. The buffer starts
  // zeroed and takes at most 511 bytes, so it is terminated even if the source is not.
  char original[kDescriptionChars] = {};
  std::memcpy(original, identifier->Description, kDescriptionChars - 1);
  // An adapter beyond the list, such as ordinal 2 with two displays, keeps its original name.
  if (distinct_monitor_names_enabled() && adapter < displays_.size()) {
    const std::string& label = displays_[adapter].adapter_label;
    // A label of 600 characters is cut to 511 and the zero goes to index 511, the last byte of the
    // field.
    const std::size_t length = std::min(label.size(), kDescriptionChars - 1);
    std::memcpy(identifier->Description, label.data(), length);
    identifier->Description[length] = '\0';
  }

  // Serves the log alone. If the query fails, the zeroed mode prints as 0x0 beside its status, and
  // the game still gets the identifier's result.
  D3DDISPLAYMODE mode{};
  const HRESULT mode_status = inner_->GetAdapterDisplayMode(adapter, &mode);
  log_message(LogLevel::Info, "adapter=%u gpu='%s' desktop=%ux%u mode_status=0x%08lx label='%s'",
              adapter, original, mode.Width, mode.Height,
              static_cast<unsigned long>(mode_status), identifier->Description);
  return hr;
}

HRESULT Direct3DProxy::CreateDevice(UINT adapter, D3DDEVTYPE type, HWND focus_window,
                                    DWORD behaviour_flags, D3DPRESENT_PARAMETERS* parameters,
                                    IDirect3DDevice8** out_device) {
  arm_game_window_dpi_bootstrap();
  // Logged before the inner call, which may write back to the structure, for instance a back
  // buffer size that was given as zero; the log therefore shows what the game asked for.
  if (parameters != nullptr) {
    const D3DPRESENT_PARAMETERS& p = *parameters;
    log_message(LogLevel::Info,
                "CreateDevice adapter=%u requested=%ux%u format=%lu windowed=%d refresh=%u "
                "interval=0x%08x behavior=0x%08lx multisample=%lu swap=%lu "
                "present_flags=0x%08lx",
                adapter, p.BackBufferWidth, p.BackBufferHeight,
                static_cast<unsigned long>(p.BackBufferFormat), p.Windowed ? 1 : 0,
                p.FullScreen_RefreshRateInHz, p.FullScreen_PresentationInterval,
                static_cast<unsigned long>(behaviour_flags),
                static_cast<unsigned long>(p.MultiSampleType),
                static_cast<unsigned long>(p.SwapEffect), static_cast<unsigned long>(p.Flags));
    log_message(LogLevel::Info,
                "CreateDevice details: type=%lu backbuffers=%u auto_depth=%d depth_format=%lu "
                "focus=%p focus_valid=%d device_window=%p device_window_valid=%d",
                static_cast<unsigned long>(type), p.BackBufferCount,
                p.EnableAutoDepthStencil ? 1 : 0,
                static_cast<unsigned long>(p.AutoDepthStencilFormat),
                static_cast<void*>(focus_window), IsWindow(focus_window) ? 1 : 0,
                static_cast<void*>(p.hDeviceWindow), IsWindow(p.hDeviceWindow) ? 1 : 0);
  }

  const HRESULT hr =
      inner_->CreateDevice(adapter, type, focus_window, behaviour_flags, parameters, out_device);
  // A failed creation, or one without a device to wrap, neither touches the selection nor creates
  // a proxy.
  if (SUCCEEDED(hr) && out_device != nullptr && *out_device != nullptr) {
    // The stored back end is selected again with the adapter the game really used. Before the
    // lock, a choice of adapter 0 followed by a device on adapter 1 moves a native selection to 1;
    // Vulkan also needs adapter 1 in its mask. After a lock on 0, a device on 1 is refused here.
    BackendSelection& selection = backend_selection();
    // Only a selection that holds for this device is locked in.
    if (selection.select(selection.vulkan_selected(), adapter)) {
      // Later devices on the same adapter still pass the select() above, and locking again changes
      // nothing.
      selection.lock();
    } else {
      // The refusal affects only the lock; the device is still wrapped and returned to the game.
      log_message(LogLevel::Error,
                  "Backend selection refused for the created device: adapter=%u vulkan=%d; "
                  "not locked",
                  adapter, selection.vulkan_selected() ? 1 : 0);
    }
    // The device window is the one presented to and takes precedence; the focus window stands in
    // when none was given.
    const HWND window = parameters != nullptr && parameters->hDeviceWindow != nullptr
                            ? parameters->hDeviceWindow
                            : focus_window;
    *out_device = create_device_proxy(*out_device, platform_interface(this), window);
  }
  // This is the back end's result, even when the proxy could not be allocated and the game holds
  // the inner device.
  log_message(FAILED(hr) ? LogLevel::Error : LogLevel::Info, "CreateDevice result=0x%08lx",
              static_cast<unsigned long>(hr));
  return hr;
}

}  // namespace

IDirect3D8* make_direct3d_proxy(IDirect3D8* factory) {
  // From here on the function owns the caller's reference: success moves it into the proxy, and
  // the failures handled below release it.
  if (factory == nullptr) return nullptr;
  // The non-throwing form yields null, so the factory can be released directly, as no proxy exists
  // yet to do it.
  Direct3DProxy* proxy = new (std::nothrow) Direct3DProxy(factory);
  if (proxy == nullptr) {
    factory->Release();
    return nullptr;
  }
  try {
    // Both calls read the factory while the proxy already owns it, so a standard exception from
    // either is cleaned up by one Release of the proxy.
    proxy->adopt_displays(startup::build_monitor_snapshot(factory));
    launcher::build_display_choices(factory);
  } catch (const std::exception&) {
    proxy->Release();  // and with it the factory
    log_message(LogLevel::Error, "MP2 monitor snapshot allocation failed");
    return nullptr;
  }
  return platform_interface(proxy);
}

}  // namespace vorla
