/*
 * Redirects calls the game makes through import tables of modules that are already loaded.
 * install_audio_hooks finds the slot through which sndmfc.dll reaches EAXDirectSoundCreate, points
 * it at a replacement creator, and then redirects the importers of the listener setter. The setter
 * hook records the game's EAX switch, and the creation hook reads it to choose between the native
 * device and the software one. Both hooks forward to pointers kept in one HookState, so each
 * pointer has to be stored before its slot is exchanged.
 */
#include "runtime/audio/audio_hooks.h"

#include <windows.h>
#include <mmsystem.h>
#include <dsound.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>

#include "runtime/audio/audio_device.h"
#include "runtime/audio/audio_handles.h"
#include "runtime/audio/audio_shared_state.h"
#include "runtime/core/game_abi.h"
#include "runtime/core/hooks/import_slot.h"
#include "runtime/core/hooks/readable_memory.h"
#include "runtime/core/log.h"
#include "runtime/core/settings.h"

namespace vorla::audio {
namespace {

// The game's function types, reproduced exactly.
using EaxDirectSoundCreateFn = HRESULT(WINAPI*)(GUID* device, IDirectSound** out, IUnknown* outer);
// S_Listener::setProperties(voices, rate, S_Listener::Speakers, S_Device*, HWND, bool eax).
using ListenerSetterFn = void(VORLA_GAME_FASTCALL*)(unsigned voices, unsigned rate, int speakers, void* device,
                                                    HWND window, bool eax);

// The decorated name up to the end of its scope. What follows it encodes the parameter types,
// which the export search leaves open.
constexpr char kListenerSetterPrefix[] = "?setProperties@S_Listener@@";
// The terminator counts as one of the 8 characters compared, so a longer library name that merely
// starts the same does not match.
constexpr char kEaxLibraryName[8] = {'E', 'A', 'X', '.', 'D', 'L', 'L', '\0'};
constexpr char kCreatorName[] = "EAXDirectSoundCreate";
// Leaves out the terminator, giving 20 characters for the name comparison in find_creator_slot.
constexpr size_t kCreatorNameLength = sizeof(kCreatorName) - 1;
constexpr ULONG kEaxListenerId = 1;
// The get bit (1) and the set bit (2) together; a driver that offers just one of them does not
// pass the probe.
constexpr ULONG kSupportGetSet = 3;
constexpr DWORD kMinImageSize = 248;
constexpr DWORD kMaxImageSize = 0x0FFFFFFF;
// The import thunks and the ordinal flag are the process's own format.
constexpr ULONG_PTR kCreatorOrdinal = IMAGE_ORDINAL_FLAG | 5;

constexpr GUID kEaxListenerSet = {0x0306a6a8, 0xb224, 0x11d2, {0x99, 0xe5, 0x00, 0x00, 0xe8, 0xd8, 0xc7, 0x22}};
constexpr GUID kEaxBufferSet = {0x0306a6a7, 0xb224, 0x11d2, {0x99, 0xe5, 0x00, 0x00, 0xe8, 0xd8, 0xc7, 0x22}};

// install_lock serialises installers. The hooks read the saved pointers without it, which works
// because those are written before the matching slot is exchanged.
struct HookState {
  std::mutex install_lock;
  bool installed = false;
  bool given_up = false;
  EaxDirectSoundCreateFn saved_creator = nullptr;
  ListenerSetterFn saved_listener_setter = nullptr;
};

// Built on first use, with the language guaranteeing one construction even if several threads
// arrive together.
HookState& state() {
  static HookState s;
  return s;
}

// The headers of a module loaded in this process, when they are of this
// process's own format and its image size is plausible.
std::optional<PeHeaders> checked_headers(HMODULE module) {
  std::optional<PeHeaders> headers = read_module_headers(module);
  // A 64-bit process accepts PE32+ headers and a 32-bit one PE32, since the thunk walks below read
  // entries of pointer size.
  if (!headers || headers->magic != (sizeof(void*) == 8 ? kPe32PlusMagic : kPe32Magic) ||
      headers->size_of_image < kMinImageSize || headers->size_of_image > kMaxImageSize)
    return std::nullopt;
  return headers;
}

// Whether `rva` and `bytes` after it lie inside the image.
bool inside(DWORD size, ULONG_PTR rva, ULONG_PTR bytes) { return rva < size && bytes <= size - rva; }

// Swaps `expected` for `replacement` in an import slot; false when the slot
// could not be made writable (with the error in `error`) or held something
// else by the time of the exchange (`raced`).
bool exchange_slot(void** slot, void* expected, void* replacement, DWORD& error, bool& raced) {
  DWORD old = 0;
  // Import tables are commonly mapped read-only, so the page is opened for the write and given its
  // earlier protection back afterwards. On failure `raced` is left untouched, so callers must
  // initialise it to false.
  if (!VirtualProtect(slot, sizeof(void*), PAGE_READWRITE, &old)) {
    error = GetLastError();
    return false;
  }
  // The atomic exchange means a thread calling through the slot sees either the old or the new
  // pointer, and a value someone else put there meanwhile is not overwritten.
  void* const seen = InterlockedCompareExchangePointer(slot, replacement, expected);
  DWORD ignored = 0;
  VirtualProtect(slot, sizeof(void*), old, &ignored);
  raced = seen != expected;
  return !raced;
}

enum class SlotSearch { Found, None, Ambiguous, Malformed };

// The one import slot of `sound` through which it calls the EAX library's
// creator, by name or by ordinal 5.
SlotSearch find_creator_slot(HMODULE sound, const PeHeaders& headers, const void* creator, void**& slot) {
  const auto* base = reinterpret_cast<uint8_t*>(sound);
  const DWORD size = headers.size_of_image;
  const PeDirectory& directory = headers.imports;
  // inside() subtracts from the image size instead of adding to the RVA, so a huge size in the
  // directory cannot wrap round and pass.
  if (directory.rva == 0 || !inside(size, directory.rva, directory.size)) return SlotSearch::Malformed;
  const auto* descriptors = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.rva);
  // Division drops a partial trailing descriptor: 50 bytes of 20-byte descriptors give 2. A zero
  // Name ends the table earlier.
  const size_t count = directory.size / sizeof(IMAGE_IMPORT_DESCRIPTOR);
  slot = nullptr;
  int matches = 0;
  for (size_t i = 0; i < count && descriptors[i].Name != 0; ++i) {
    const IMAGE_IMPORT_DESCRIPTOR& d = descriptors[i];
    if (!inside(size, d.Name, sizeof(kEaxLibraryName)) ||
        _strnicmp(reinterpret_cast<const char*>(base + d.Name), kEaxLibraryName, sizeof(kEaxLibraryName)) != 0)
      continue;
    // Both arrays are needed: the loader overwrites FirstThunk with resolved addresses, while
    // OriginalFirstThunk still holds the names and ordinals.
    if (d.FirstThunk == 0 || d.OriginalFirstThunk == 0 || d.FirstThunk >= size || d.OriginalFirstThunk >= size)
      return SlotSearch::Malformed;
    auto* addresses = reinterpret_cast<ULONG_PTR*>(const_cast<uint8_t*>(base) + d.FirstThunk);
    const auto* names = reinterpret_cast<const ULONG_PTR*>(base + d.OriginalFirstThunk);
    // The array that starts later has less space before the image ends, so it sets the limit for
    // both. With size 0x1000 and RVAs 0xF00 and 0xE00, 0x100 bytes remain, which is 32 entries of
    // 8 bytes.
    const size_t room = (size - std::max(d.FirstThunk, d.OriginalFirstThunk)) / sizeof(ULONG_PTR);
    for (size_t e = 0; e < room && addresses[e] != 0; ++e) {
      const ULONG_PTR name = names[e];
      bool named = name == kCreatorOrdinal;
      // Without the ordinal flag the entry is the RVA of a 2-byte hint followed by the name, hence
      // the 2 in both the bounds check and the comparison.
      if (!named && (name & IMAGE_ORDINAL_FLAG) == 0 && inside(size, name, 2 + kCreatorNameLength))
        named = std::memcmp(base + name + 2, kCreatorName, kCreatorNameLength) == 0;
      // The resolved address must agree as well. This rules out a longer name sharing the first 20
      // characters, and a slot that already points somewhere else.
      if (named && addresses[e] == reinterpret_cast<ULONG_PTR>(creator)) {
        ++matches;
        slot = reinterpret_cast<void**>(&addresses[e]);
      }
    }
  }
  // With several matches `slot` holds the last one, so callers may use it only on Found.
  if (matches > 1) return SlotSearch::Ambiguous;
  return matches == 1 ? SlotSearch::Found : SlotSearch::None;
}

// The sound module's one export named S_Listener::setProperties, whatever
// its parameter encoding; null when there is none or more than one.
const char* listener_setter_export(HMODULE sound, const PeHeaders& headers) {
  const auto* base = reinterpret_cast<const uint8_t*>(sound);
  const DWORD size = headers.size_of_image;
  const PeDirectory& directory = headers.exports;
  if (directory.rva == 0 || !inside(size, directory.rva, sizeof(IMAGE_EXPORT_DIRECTORY))) return nullptr;
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.rva);
  if (!inside(size, exports->AddressOfNames, static_cast<ULONG_PTR>(exports->NumberOfNames) * sizeof(DWORD)))
    return nullptr;
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const char* found = nullptr;
  for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
    // A name starting too close to the end of the image to hold the prefix and a terminator is
    // skipped, which keeps the comparison in bounds.
    if (!inside(size, names[i], sizeof(kListenerSetterPrefix))) continue;
    const auto* name = reinterpret_cast<const char*>(base + names[i]);
    if (std::strncmp(name, kListenerSetterPrefix, sizeof(kListenerSetterPrefix) - 1) != 0) continue;
    // A second match means overloads that the prefix cannot tell apart, so none is chosen. The
    // returned name points into the module's image and lives as long as the module stays loaded.
    if (found != nullptr) return nullptr;
    found = name;
  }
  return found;
}

// Runs in place of the game's setter: notes the EAX switch for hooked_eax_direct_sound_create,
// then passes the unchanged arguments on to the original.
void VORLA_GAME_FASTCALL hooked_set_listener_properties(unsigned voices, unsigned rate, int speakers, void* device,
                                                        HWND window, bool eax) {
  const DWORD last_error = GetLastError();
  set_game_eax_enabled(eax);
  log_message(LogLevel::Info, "Audio: game EAX toggle=%d voices=%u rate=%u speakers=%d", eax ? 1 : 0, voices, rate,
              speakers);
  // Logging may change the thread's last error, so the caller's value is put back before the
  // original function runs.
  SetLastError(last_error);
  state().saved_listener_setter(voices, rate, speakers, device, window, eax);
}

unsigned hook_listener_importers(HookState& s, HMODULE sound, const PeHeaders& sound_headers) {
  const char* name = listener_setter_export(sound, sound_headers);
  if (name == nullptr) return 0;
  // Stored before the loop, because a redirected importer may call the hook as soon as its slot
  // changes.
  s.saved_listener_setter =
      reinterpret_cast<ListenerSetterFn>(reinterpret_cast<void*>(GetProcAddress(sound, name)));
  if (s.saved_listener_setter == nullptr) return 0;
  unsigned hooked = 0;
  // A null name yields the process's executable. An importer that is not loaded, has implausible
  // headers or lacks the slot is skipped, and the returned count shows how many were redirected.
  for (HMODULE importer : {GetModuleHandleW(nullptr), GetModuleHandleW(L"X_AudioMFC.dll")}) {
    if (importer == nullptr) continue;
    const std::optional<PeHeaders> headers = checked_headers(importer);
    if (!headers) continue;
    const LoadedModuleImage image{reinterpret_cast<const uint8_t*>(importer), headers->size_of_image};
    void** slot = find_module_import_slot(image, reinterpret_cast<void*>(s.saved_listener_setter), name);
    if (slot == nullptr) continue;
    DWORD error = 0;
    bool raced = false;
    if (exchange_slot(slot, reinterpret_cast<void*>(s.saved_listener_setter),
                      reinterpret_cast<void*>(&hooked_set_listener_properties), error, raced))
      ++hooked;
  }
  return hooked;
}

// Asks the driver by creating a small 3D buffer and querying both EAX property sets on it; any
// failure along the way counts as no support.
bool native_supports_eax2(IDirectSound* native) {
  // Mono 16-bit PCM: 22050 frames of 2 bytes make 44100 bytes a second, so the 4410-byte buffer
  // below holds a tenth of a second. DirectSound wants mono data for 3D buffers.
  WAVEFORMATEX format{WAVE_FORMAT_PCM, 1, 22050, 44100, 2, 16, 0};
  DSBUFFERDESC description{};
  description.dwSize = sizeof(description);
  description.dwFlags = DSBCAPS_CTRL3D | DSBCAPS_CTRLVOLUME;
  description.dwBufferBytes = 4410;
  description.lpwfxFormat = &format;
  IDirectSoundBuffer* buffer_raw = nullptr;
  if (FAILED(native->CreateSoundBuffer(&description, &buffer_raw, nullptr)) || buffer_raw == nullptr) return false;
  // Owned from here on, so the early returns below release the probe buffer. The property
  // interface is declared later and is therefore released first.
  const ComRef<IDirectSoundBuffer> buffer(buffer_raw);
  IKsPropertySet* properties_raw = nullptr;
  if (FAILED(buffer->QueryInterface(IID_IKsPropertySet, reinterpret_cast<void**>(&properties_raw))) ||
      properties_raw == nullptr)
    return false;
  const ComRef<IKsPropertySet> properties(properties_raw);
  for (const GUID& set : {kEaxListenerSet, kEaxBufferSet}) {
    ULONG support = 0;
    if (FAILED(properties->QuerySupport(set, kEaxListenerId, &support)) ||
        (support & kSupportGetSet) != kSupportGetSet)
      return false;
  }
  return true;
}

// The native device is created first in every case: it is either returned as it is or handed to
// the software device to build on. A native failure goes back to the game unchanged.
HRESULT WINAPI hooked_eax_direct_sound_create(GUID* device, IDirectSound** out, IUnknown* outer) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  IDirectSound* native = nullptr;
  const HRESULT created = state().saved_creator(device, &native, outer);
  if (FAILED(created) || native == nullptr) return created;
  const bool eax = game_eax_enabled() != 0;
  // The order matters: the probe creates a buffer on the device, so it runs only when the game
  // wants EAX and no outer object is given.
  if (outer != nullptr || !eax || native_supports_eax2(native)) {
    log_message(LogLevel::Info, "Audio: preserving native audio device; aggregation=%d game_EAX=%d",
                outer != nullptr ? 1 : 0, eax ? 1 : 0);
    *out = native;
    return created;
  }
  IDirectSound* software = nullptr;
  const HRESULT hr = create_software_audio_device(native, device, &software);
  if (SUCCEEDED(hr) && software != nullptr) {
    native->Release();  // the software device holds its own reference
    *out = software;
    return S_OK;
  }
  // The native device has not been released on this path, so the game still gets a working device
  // and the native result code.
  log_message(LogLevel::Error, "Audio: software backend unavailable hr=0x%08lx; retaining native dry audio",
              static_cast<unsigned long>(hr));
  *out = native;
  return created;
}

// The hooks take the slots of the game's own functions: their types must be
// the game's exactly (on i686 a wrong convention corrupts the game's stack).
static_assert(std::is_same_v<decltype(&hooked_eax_direct_sound_create), EaxDirectSoundCreateFn>);
static_assert(std::is_same_v<decltype(&hooked_set_listener_properties), ListenerSetterFn>);

}  // namespace

// Meant to be called repeatedly. Under the lock it returns at once after success or a final
// refusal; otherwise it looks for the modules again.
void install_audio_hooks() {
  HookState& s = state();
  std::lock_guard guard(s.install_lock);
  if (s.installed || s.given_up) return;
  if (read_setting_int(L"Audio", L"SoftwareEAX", 1) == 0) {
    s.given_up = true;
    log_message(LogLevel::Info, "Audio: software EAX disabled in VORLA.ini");
    return;
  }
  // GetModuleHandleW finds loaded modules without loading them, so a null here means the game has
  // not got that far yet.
  const HMODULE sound = GetModuleHandleW(L"sndmfc.dll");
  const HMODULE eax = GetModuleHandleW(L"eax.dll");
  if (sound == nullptr || eax == nullptr) {
    log_message(LogLevel::Debug, "Audio: waiting for sndmfc/EAX imports");
    return;
  }
  // Anything unexpected below is retried by the next call.
  const std::optional<PeHeaders> headers = checked_headers(sound);
  if (!headers) return;
  const auto creator = reinterpret_cast<EaxDirectSoundCreateFn>(
      reinterpret_cast<void*>(GetProcAddress(eax, kCreatorName)));
  if (creator == nullptr) return;
  void** slot = nullptr;
  switch (find_creator_slot(sound, *headers, reinterpret_cast<void*>(creator), slot)) {
    case SlotSearch::Found:
      break;
    case SlotSearch::None:
      // The import table was readable but has no matching slot, so later calls do not search
      // again.
      s.given_up = true;
      log_message(LogLevel::Error, "Audio: EAX creation import not uniquely identified; native audio retained");
      return;
    case SlotSearch::Ambiguous:
    case SlotSearch::Malformed:
      return;
  }
  // Has to precede the exchange: another thread can enter the hook the moment the slot changes,
  // and the hook calls this pointer.
  s.saved_creator = creator;
  DWORD error = 0;
  bool raced = false;
  s.installed = exchange_slot(slot, reinterpret_cast<void*>(creator),
                              reinterpret_cast<void*>(&hooked_eax_direct_sound_create), error, raced);
  if (!s.installed && !raced) {
    log_message(LogLevel::Error, "Audio: cannot update EAX import error=%lu", static_cast<unsigned long>(error));
    return;
  }
  log_message(s.installed ? LogLevel::Info : LogLevel::Error,
              "Audio: EAXDirectSoundCreate import hook %s; original DLL unchanged; native EAX preferred",
              s.installed ? "installed" : "raced with another hook");
  if (!s.installed) return;
  // Reached only with the creation hook in place. A count of zero is logged as an error but leaves
  // that hook installed.
  const unsigned hooked = hook_listener_importers(s, sound, *headers);
  log_message(hooked > 0 ? LogLevel::Info : LogLevel::Error,
              "Audio: game EAX settings imports hooked=%u; property submission also gates environmental sends",
              hooked);
}

}  // namespace vorla::audio
