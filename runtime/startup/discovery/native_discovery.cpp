// Native discovery: the system's own Direct3D 8 answers, for every adapter,
// its identifiers, desktop mode, monitor, modes and a fixed matrix of
// capability queries. The game process later answers its own capability
// questions from these recorded HRESULTs, so every query is recorded, the
// failing ones included.

#include <windows.h>

#include <d3d8.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "runtime/interfaces/forwarding.h"
#include "runtime/startup/discovery/d3d8_record_layout.h"
#include "runtime/startup/discovery/native_discovery.h"
#include "runtime/startup/discovery/query_matrix.h"
#include "runtime/startup/discovery/startup_discovery.h"

namespace vorla::startup::discovery {
namespace {

using namespace queries;

// Buffer size in characters, closing NUL included.
constexpr UINT kFolderChars = 260;
constexpr UINT kMaxAdapterModes = static_cast<UINT>(kMaxModes);
constexpr int32_t kTooMany = ERROR_BUFFER_OVERFLOW;  // 111
constexpr DWORD kNoWhqlLevel = 2;                    // D3DENUM_NO_WHQL_LEVEL

// The system object seen through the shape the capability walk uses: every
// call forwards, and the last GetDeviceCaps result is kept for the record.
// It owns no reference; it lives on the stack for one adapter's queries.
class NativeQueries final : public ForwardingDirect3D8<NativeQueries, IDirect3D8> {
 public:
  // The pointer is borrowed, so the system object must outlive this wrapper.
  explicit NativeQueries(IDirect3D8* system) : ForwardingDirect3D8(system) {}

  HRESULT last_caps_result() const { return last_caps_result_; }

  // No count of its own: the system object's reference count answers.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    return inner_->QueryInterface(iid, out);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return inner_->AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return inner_->Release(); }
  HRESULT STDMETHODCALLTYPE GetDeviceCaps(UINT adapter, D3DDEVTYPE type, D3DCAPS8* out) override {
    // Only the latest result is kept. query_adapter_capabilities makes this call once, and
    // describe_adapter reads the result afterwards.
    last_caps_result_ = inner_->GetDeviceCaps(adapter, type, out);
    return last_caps_result_;
  }

 private:
  HRESULT last_caps_result_ = static_cast<HRESULT>(kResultUnexpected);
};

// Releases the system object and frees its library on every way out.
struct SystemRuntime {
  HMODULE library = nullptr;
  IDirect3D8* factory = nullptr;
  // The order matters: Release runs code inside the library, so the library may be freed only
  // after it.
  ~SystemRuntime() {
    if (factory != nullptr) factory->Release();
    if (library != nullptr) FreeLibrary(library);
  }
};

constexpr D3DDEVTYPE kHal = D3DDEVTYPE_HAL;

D3DFORMAT format(uint32_t value) { return static_cast<D3DFORMAT>(value); }

// The adapter's display formats: always A8R8G8B8 and X8R8G8B8, those of its
// modes, and its desktop format; ascending without repeats.
std::vector<uint32_t> display_formats(const AdapterCapabilities& caps, NativeQueries& queries,
                                      UINT adapter) {
  // The modes were already reduced to display formats by the caller; only the desktop format needs
  // the test here. Repeats must go because each pass over a format raises the query count, while
  // the maps would merge the repeated keys and the two would no longer agree.
  std::vector<uint32_t> formats = {kFormatA8R8G8B8, kFormatX8R8G8B8};
  for (const DisplayMode8& mode : caps.display_modes) formats.push_back(mode.format);
  D3DDISPLAYMODE desktop{};
  if (SUCCEEDED(queries.GetAdapterDisplayMode(adapter, &desktop)) &&
      is_display_format(desktop.Format)) {
    formats.push_back(desktop.Format);
  }
  std::sort(formats.begin(), formats.end());
  formats.erase(std::unique(formats.begin(), formats.end()), formats.end());
  return formats;
}

// Asks the whole query matrix for one adapter and stores each answer under the arguments that
// produced it. query_count rises with every call, and validate_adapter_record later checks it and
// the map sizes against the number of display formats.
void query_adapter_capabilities(AdapterCapabilities& caps, NativeQueries& queries, UINT a) {
  // Done before the capability call so that the list obeys the same rule when that call fails: the
  // validator compares it with the recorded modes in both cases.
  std::erase_if(caps.display_modes,
                [](const DisplayMode8& mode) { return !is_display_format(mode.format); });

  D3DCAPS8 system_caps{};
  const HRESULT caps_result = queries.GetDeviceCaps(a, kHal, &system_caps);
  caps.query_count = 1;
  caps.available = SUCCEEDED(caps_result);
  // Leaves the maps empty and the count at 1, which is the form the validator demands of an
  // unavailable adapter.
  if (!caps.available) return;
  std::memcpy(&caps.caps, &system_caps, sizeof caps.caps);

  const std::vector<uint32_t> displays = display_formats(caps, queries, a);
  // Counts the GetAdapterDisplayMode call inside display_formats, made whether or not it succeeds.
  caps.query_count += 1;
  uint32_t& count = caps.query_count;

  for (const uint32_t d : displays) {
    // With displays d1 and d2, each display format gets two back buffers in two windowed states,
    // plus the unknown back buffer twice: 6 answers, 12 for both.
    for (const uint32_t b : displays) {
      for (const BOOL w : {FALSE, TRUE}) {
        caps.device_types[{d, b, static_cast<uint32_t>(w)}] =
            queries.CheckDeviceType(a, kHal, format(d), format(b), w);
        ++count;
      }
    }
    for (const BOOL w : {FALSE, TRUE}) {
      caps.device_types[{d, kFormatUnknown, static_cast<uint32_t>(w)}] =
          queries.CheckDeviceType(a, kHal, format(d), D3DFMT_UNKNOWN, w);
      ++count;
    }
    for (const uint32_t f : kTextureCheckFormats) {
      for (const uint32_t r : kTextureResources) {
        for (const uint32_t u : kTextureUsages) {
          caps.device_formats[{d, u, r, f}] = queries.CheckDeviceFormat(
              a, kHal, format(d), u, static_cast<D3DRESOURCETYPE>(r), format(f));
          ++count;
        }
      }
    }
    for (const uint32_t f : kSurfaceCheckFormats) {
      for (const uint32_t u : kSurfaceUsages) {
        caps.device_formats[{d, u, kResourceSurface, f}] = queries.CheckDeviceFormat(
            a, kHal, format(d), u, D3DRTYPE_SURFACE, format(f));
        ++count;
      }
    }
    for (const uint32_t u : kBufferUsages) {
      for (const uint32_t f : kBufferFormats) {
        // Vertex data is asked for vertex buffers only and the other buffer formats for index
        // buffers only; device_format_key_queried accepts just these pairings.
        const uint32_t r = f == kFormatVertexData ? kResourceVertexBuffer : kResourceIndexBuffer;
        caps.device_formats[{d, u, r, f}] = queries.CheckDeviceFormat(
            a, kHal, format(d), u, static_cast<D3DRESOURCETYPE>(r), format(f));
        ++count;
      }
    }
    // Every display format is also tried as the render target, so the number of matches grows with
    // the square of the format count: 8 for two formats, 72 for six.
    for (const uint32_t t : displays) {
      for (const uint32_t z : kDepthFormats) {
        caps.depth_stencil_matches[{d, t, z}] =
            queries.CheckDepthStencilMatch(a, kHal, format(d), format(t), format(z));
        ++count;
      }
    }
  }
  // These checks take no display format, so they stand outside the loop above and their number is
  // the same for each adapter.
  for (const uint32_t f : kSurfaceCheckFormats) {
    for (const BOOL w : {FALSE, TRUE}) {
      for (uint32_t m = 0; m <= kMaxMultisampleType; ++m) {
        caps.multisample_types[{f, static_cast<uint32_t>(w), m}] =
            queries.CheckDeviceMultiSampleType(a, kHal, format(f), w,
                                               static_cast<D3DMULTISAMPLE_TYPE>(m));
        ++count;
      }
    }
  }
}

// HRESULT_FROM_WIN32, keeping a zero error at 0.
int32_t from_win32(DWORD error) {
  return error == 0 ? 0 : static_cast<int32_t>(HRESULT_FROM_WIN32(error));
}

void read_monitor(DiscoveryAdapterRecord& record, HMONITOR monitor) {
  MONITORINFOEXW info{};
  info.cbSize = sizeof info;
  if (GetMonitorInfoW(monitor, &info)) {
    // The length search stops at the end of the array, so the name is bounded even without a NUL.
    record.monitor_name.assign(info.szDevice, wcsnlen(info.szDevice, std::size(info.szDevice)));
    record.monitor_result = 0;
  } else {
    record.monitor_result = from_win32(GetLastError());
  }
  // Covers a success with an empty name and a failure that left the last error at 0. Both would
  // otherwise read as success without a name, which the validator refuses.
  if (record.monitor_name.empty() && record.monitor_result >= 0) {
    record.monitor_result = kResultFail;
  }
}

// Fills `record` for adapter `a`; false when the adapter reports more modes
// than a record may hold.
bool describe_adapter(DiscoveryAdapterRecord& record, IDirect3D8* system, UINT a) {
  record.index = a;
  // Slot 0 holds the answer without flags, slot 1 the one with kNoWhqlLevel. Each has its own
  // result, and the data is copied only when its call succeeded.
  for (size_t i = 0; i < 2; ++i) {
    D3DADAPTER_IDENTIFIER8 identifier{};
    const HRESULT result = system->GetAdapterIdentifier(a, i == 0 ? 0 : kNoWhqlLevel, &identifier);
    record.identifier_results[i] = result;
    if (SUCCEEDED(result)) std::memcpy(&record.identifiers[i], &identifier, sizeof identifier);
  }
  D3DDISPLAYMODE desktop{};
  record.display_mode_result = system->GetAdapterDisplayMode(a, &desktop);
  if (SUCCEEDED(record.display_mode_result)) {
    std::memcpy(&record.display_mode, &desktop, sizeof desktop);
  }
  read_monitor(record, system->GetAdapterMonitor(a));

  const UINT mode_count = system->GetAdapterModeCount(a);
  // Tested before any mode is stored. Giving up here makes the caller discard the whole discovery,
  // not just this adapter.
  if (mode_count > kMaxAdapterModes) return false;
  record.modes.reserve(mode_count);
  for (UINT m = 0; m < mode_count; ++m) {
    // Failed modes are recorded too, so an entry's index always equals its position. The call
    // writes to a local, and only a success is copied, so nothing a failing call left behind
    // reaches the record.
    DiscoveryModeEntry entry;
    entry.index = m;
    D3DDISPLAYMODE mode{};
    entry.result = system->EnumAdapterModes(a, m, &mode);
    if (SUCCEEDED(entry.result)) {
      std::memcpy(&entry.mode, &mode, sizeof mode);
      record.capabilities.display_modes.push_back(entry.mode);
    }
    record.modes.push_back(entry);
  }

  // The walk must come after the mode loop, because the modes collected there decide which display
  // formats are queried.
  NativeQueries queries(system);
  query_adapter_capabilities(record.capabilities, queries, a);
  record.caps_result = queries.last_caps_result();
  if (!record.capabilities.available) record.capabilities.caps = Caps8{};
  return true;
}

}  // namespace

// Records every adapter through an object the caller keeps ownership of. Too many adapters, or too
// many modes on one of them, turns the whole result into a failure with kTooMany, told apart by
// the stage.
void discover_native_adapters(Catalog& out, const Catalog& input, IDirect3D8* system) {
  // Built apart and moved in at the end, so a failure leaves no partial adapters.
  Catalog working;
  copy_discovery_request(working, input);
  working.stage = kStageAdapters;
  const UINT adapter_count = system->GetAdapterCount();
  if (adapter_count > kMaxAdapters) {
    make_discovery_failure(out, input, kStageAdapters, kTooMany);
    return;
  }
  working.adapters.reserve(adapter_count);
  for (UINT a = 0; a < adapter_count; ++a) {
    DiscoveryAdapterRecord record;
    if (!describe_adapter(record, system, a)) {
      make_discovery_failure(out, input, kStageModes, kTooMany);
      return;
    }
    working.adapters.push_back(std::move(record));
  }
  working.stage = kStageComplete;
  // One adapter with capabilities is enough. With no adapters any_of yields false, so the outcome
  // is unavailable, as validate_native_part expects.
  const bool any_available =
      std::any_of(working.adapters.begin(), working.adapters.end(),
                  [](const DiscoveryAdapterRecord& r) { return r.capabilities.available; });
  working.outcome = any_available ? kOutcomeAvailable : kOutcomeUnavailable;
  out = std::move(working);
}

// Loads the system's d3d8.dll, creates its object and hands it to discover_native_adapters. Each
// step that can fail reports its own stage. `query` must behave like GetSystemDirectoryW: 0 on
// failure, the length without the NUL on success, the needed size when the buffer is too small.
void run_native_discovery_with(Catalog& out, const Catalog& input, SystemDirectoryQuery query) {
  wchar_t folder[kFolderChars];
  const UINT length = query(folder, kFolderChars);
  if (length == 0) {
    make_discovery_failure(out, input, kStageLoadLibrary, static_cast<int32_t>(GetLastError()));
    return;
  }
  // A length of 260 or more means the folder did not fit, so the buffer must not be used as a
  // path.
  if (length >= kFolderChars) {
    make_discovery_failure(out, input, kStageLoadLibrary, ERROR_INSUFFICIENT_BUFFER);
    return;
  }
  std::wstring path(folder, length);
  path += L"\\d3d8.dll";

  SystemRuntime runtime;
  // The full path selects the copy in the system folder rather than one beside the program, and
  // the flag limits the search for its dependencies to System32.
  runtime.library = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (runtime.library == nullptr) {
    // The error is read here, before SystemRuntime's destructor can make calls that change it.
    make_discovery_failure(out, input, kStageLoadLibrary, static_cast<int32_t>(GetLastError()));
    return;
  }
  using Create = IDirect3D8*(WINAPI*)(UINT);
  const auto create = reinterpret_cast<Create>(
      reinterpret_cast<void*>(GetProcAddress(runtime.library, "Direct3DCreate8")));
  if (create == nullptr) {
    make_discovery_failure(out, input, kStageCreateExport, static_cast<int32_t>(GetLastError()));
    return;
  }
  runtime.factory = create(input.sdk_version);
  if (runtime.factory == nullptr) {
    // A null object comes without an error code, so 0 is stored. The outcome is set after the call
    // because it replaces the one the failure helper chose: the system has no usable Direct3D 8,
    // which is an answer and not a fault of the discovery.
    make_discovery_failure(out, input, kStageCreateObject, 0);
    out.outcome = kOutcomeUnavailable;
    return;
  }
  // The records hold copied data only, so `out` stays valid once `runtime` releases the object and
  // frees the library on return.
  discover_native_adapters(out, input, runtime.factory);
}

void run_native_discovery(Catalog& out, const Catalog& input) {
  run_native_discovery_with(out, input, GetSystemDirectoryW);
}

}  // namespace vorla::startup::discovery
