/*
 * Remembers which game texture path belongs to which Direct3D resource, by a lifetime identity
 * rather than by pointer. Registering normalizes the name, asks the resource for its identity and
 * stores the pair in a fixed ring; a lookup scans that ring for an identity. The identity is a
 * number when the resource offers the runtime's own interface, and otherwise a GUID kept in the
 * resource's private data. Failures are logged and add no association.
 */
#include "runtime/artwork/pack/source_identity.h"

#include <d3d8.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "runtime/artwork/pack/texture_name.h"
#include "runtime/core/log.h"
#include "runtime/interfaces/resource8.h"

namespace vorla::artwork {
namespace {

constexpr uint32_t kLoggedAssociations = 32;

struct IdentitySlot {
  ArtworkResourceIdentity identity;
  std::string path;
};

// Process-wide: shared by every device, touched on the device thread only.
struct IdentityRing {
  std::array<IdentitySlot, kArtworkIdentityRingSlots> slots;
  // Counts insertions and is reduced to a slot number at use. Once the ring is full, that slot
  // holds the oldest insertion.
  uint32_t position = 0;
  uint32_t logged = 0;
};

IdentityRing& ring() {
  static IdentityRing instance;
  return instance;
}

// The first query creates a GUID and attaches it to the resource; later queries read the same one
// back. Private data goes away with its resource, so a new resource at a reused address gets a new
// identity.
HRESULT query_private_guid(IDirect3DResource8* resource, GUID& guid) {
  DWORD size = sizeof(guid);
  HRESULT result = resource->GetPrivateData(kArtworkIdentityPrivateDataTag, &guid, &size);
  if (result == D3DERR_NOTFOUND) {
    result = CoCreateGuid(&guid);
    if (FAILED(result)) return result;
    return resource->SetPrivateData(kArtworkIdentityPrivateDataTag, &guid, sizeof(guid), 0);
  }
  if (FAILED(result)) return result;
  // An all-zero GUID is refused because it stands for "no identity" in ArtworkResourceIdentity.
  if (size != sizeof(guid) || ArtworkResourceIdentity{0, guid}.empty()) return E_FAIL;
  return S_OK;
}

void log_identity_failure(HRESULT result) {
  log_error_thinned("artwork_lifetime_identity",
                    "Artwork resource lifetime identity unavailable: 0x%08lx; native image retained",
                    static_cast<unsigned long>(result));
}

void log_association(const ArtworkResourceIdentity& identity, const std::string& path) {
  IdentityRing& state = ring();
  // The counter rises only when a line is really written, so associations made while debug logging
  // is off do not use up the limit.
  if (state.logged >= kLoggedAssociations || !log_level_enabled(LogLevel::Debug)) return;
  ++state.logged;
  wchar_t text[kIdentityTextChars];
  log_message(LogLevel::Debug, "Artwork native source associated: identity=%ls source=%.256s",
              format_resource_identity(text, identity), path.c_str());
}

void register_source(IDirect3DResource8* texture, std::string_view name) {
  std::array<char, kMaxGameTextureName> buffer{};
  const std::string_view path = normalize_game_texture_name(name, buffer);
  if (path.empty()) return;
  ArtworkResourceIdentity identity;
  const HRESULT result = query_resource_identity(texture, &identity);
  if (FAILED(result)) log_identity_failure(result);
  // Also covers the failure above, since a failed query leaves the identity empty. An empty
  // identity must not enter the ring, where it marks unused slots.
  if (identity.empty()) return;

  IdentityRing& state = ring();
  // A known identity is updated in place, keeping its position in the ring. A second slot for it
  // would let a lookup find the outdated path.
  for (IdentitySlot& slot : state.slots) {
    if (!(slot.identity == identity)) continue;
    if (slot.path == path) return;
    slot.path = std::string(path);
    log_association(identity, slot.path);
    return;
  }
  IdentitySlot& slot = state.slots[state.position % kArtworkIdentityRingSlots];
  ++state.position;
  slot.identity = identity;
  slot.path = std::string(path);
  log_association(identity, slot.path);
}

}  // namespace

bool ArtworkResourceIdentity::empty() const {
  static constexpr GUID kZero{};
  return number == 0 && std::memcmp(&guid, &kZero, sizeof(GUID)) == 0;
}

bool ArtworkResourceIdentity::operator==(const ArtworkResourceIdentity& other) const {
  return number == other.number && std::memcmp(&guid, &other.guid, sizeof(GUID)) == 0;
}

// On success either the number or the GUID is set, not both, and a failure after the output is
// cleared leaves it empty. Only E_NOINTERFACE leads on to the private GUID; other query failures
// are returned, so a passing error does not give the resource a second kind of identity.
HRESULT query_resource_identity(IDirect3DResource8* resource, ArtworkResourceIdentity* out) {
  if (!out) return E_POINTER;
  *out = ArtworkResourceIdentity{};
  if (!resource) return E_INVALIDARG;
  void* found = nullptr;
  const HRESULT queried = resource->QueryInterface(kIidResourceIdentity8, &found);
  if (SUCCEEDED(queried)) {
    if (!found) return E_FAIL;
    auto* identity = static_cast<ResourceIdentity8*>(found);
    ResourceIdentityRecord record{};
    const HRESULT result = identity->get_identity(&record);
    // Released before the result is examined, so the early returns below cannot leak the
    // reference.
    identity->Release();
    if (FAILED(result)) return result;
    if (record.identity == 0) return E_FAIL;
    out->number = record.identity;
    return S_OK;
  }
  if (queried != E_NOINTERFACE) return queried;
  GUID guid{};
  const HRESULT result = query_private_guid(resource, guid);
  if (FAILED(result)) return result;
  out->guid = guid;
  return S_OK;
}

// Writes a number in decimal, a GUID in braces and an empty identity as an empty string. Returning
// the buffer lets the call stand directly among the arguments of a log line.
const wchar_t* format_resource_identity(wchar_t (&buffer)[kIdentityTextChars],
                                        const ArtworkResourceIdentity& identity) {
  buffer[0] = L'\0';
  if (identity.number != 0) {
    std::swprintf(buffer, kIdentityTextChars, L"%llu",
                  static_cast<unsigned long long>(identity.number));
  } else if (!identity.empty()) {
    const GUID& g = identity.guid;
    std::swprintf(buffer, kIdentityTextChars,
                  L"{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                  static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                  g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  }
  return buffer;
}

// Failure gives an empty identity, for which find_artwork_source_name returns an empty path.
ArtworkResourceIdentity identify_artwork_texture(IDirect3DResource8* texture) {
  ArtworkResourceIdentity identity;
  const HRESULT result = query_resource_identity(texture, &identity);
  if (FAILED(result)) {
    log_identity_failure(result);
    return {};
  }
  return identity;
}

void register_artwork_source_name(IDirect3DResource8* texture, std::string_view name) {
  // Storing the path can throw when memory runs out; catching here keeps a failed registration
  // from reaching the caller.
  try {
    register_source(texture, name);
  } catch (...) {
    log_error_thinned("artwork_name_registration",
                      "Artwork texture name registration failed; native image retained");
  }
}

// The returned view points into the ring's own string. It holds only until that slot is changed,
// reused or reset, so a caller that keeps the path must copy it.
std::string_view find_artwork_source_name(const ArtworkResourceIdentity& identity) {
  if (identity.empty()) return {};
  for (const IdentitySlot& slot : ring().slots)
    if (slot.identity == identity) return slot.path;
  return {};
}

void reset_artwork_identity_ring() {
  IdentityRing& state = ring();
  for (IdentitySlot& slot : state.slots) slot = IdentitySlot{};
  state.position = 0;
  // Restarting the count lets another kLoggedAssociations lines be logged after a reset.
  state.logged = 0;
}

}  // namespace vorla::artwork
