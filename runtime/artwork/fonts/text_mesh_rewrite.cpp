/*
 * Replaces the quads of a text mesh the engine has just built with ones laid out for the outlined
 * atlas. Before the engine's update, a text not yet recorded is flagged for rebuild; after it, the
 * font is identified, its atlas fetched, and the mesh read, laid out, locked, written and
 * unlocked. A map keyed by text object remembers which texts have been handled. Reads and writes
 * of engine memory run under a fault guard, and a failed rewrite flags the text for a native
 * rebuild and tells the caller to update again.
 */
#include "runtime/artwork/fonts/text_mesh_rewrite.h"

#include <windows.h>

#include <array>
#include <cstring>
#include <exception>
#include <string>
#include <unordered_map>

#include "runtime/artwork/fonts/font_adapter.h"
#include "runtime/core/game_abi.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/fixes/game_word.h"

namespace vorla::artwork {
namespace {

// Fields of the engine's text object.
constexpr uint32_t kTextAlignment = 348;
constexpr uint32_t kTextString = 372;
constexpr uint32_t kTextLength = 388;
constexpr uint32_t kTextCapacity = 392;
constexpr uint32_t kTextY = 404;
constexpr uint32_t kTextColourFactors = 416;  // red, green, blue
constexpr uint32_t kTextRebuild = 432;
// Below this capacity the characters sit inside the text object itself; from it upwards the same
// field holds a pointer to them.
constexpr uint32_t kInlineTextCapacity = 16;
constexpr uint32_t kLongestText = 4096;
// The triangle mesh and its vertex container.
constexpr uint32_t kMeshContainer = 28;
constexpr uint32_t kMeshDirty = 16;    // cleared after the unlock
constexpr uint32_t kMeshUpload = 24;   // set after the unlock
constexpr uint32_t kContainerCapacity = 4;
constexpr uint32_t kSetPositionSlot = 10;
constexpr uint32_t kSetColourSlot = 13;
constexpr uint32_t kSetTexcoordSlot = 19;

constexpr char kMediumFont[] = "font_universal_medium";
// Compared with == against the object's y; both values are exact in binary floating point.
constexpr float kStyleOneRows[] = {360.5f, 380.5f};

using GetTriangleMesh = void*(VORLA_GAME_THISCALL*)(const void* object, int32_t index);
using MeshCall = void(VORLA_GAME_THISCALL*)(void* mesh);
using SetPosition = void(VORLA_GAME_THISCALL*)(void* container, uint32_t index, float x, float y, float z);
using SetColour = void(VORLA_GAME_THISCALL*)(void* container, uint32_t index, uint32_t argb);
using SetTexcoord = void(VORLA_GAME_THISCALL*)(void* container, uint32_t index, uint32_t set, float u, float v);

struct TextMeshEntry {
  const void* font = nullptr;
  IDirect3DTexture8* texture = nullptr;
  uint32_t style = 0;
  bool rewritten = false;
};

// Having an entry, even an empty one, is what marks a text as seen. Keys are bare addresses and
// own nothing.
std::unordered_map<const void*, TextMeshEntry> g_meshes;

// Copying the bytes avoids any alignment or aliasing assumption about the engine's object.
template <typename T>
T field(const void* object, uint32_t offset) {
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(object) + offset, sizeof value);
  return value;
}
void* pointer(const void* object, uint32_t offset) { return fixes::game_pointer(field<uint32_t>(object, offset)); }
void set_byte(void* object, uint32_t offset, uint8_t value) { static_cast<uint8_t*>(object)[offset] = value; }

// The container's first word points to its function table, whose entries are 4 bytes each, so slot
// 10 is read at byte 40.
template <typename Call>
Call slot(const void* container, uint32_t index) {
  return reinterpret_cast<Call>(pointer(pointer(container, 0), 4 * index));
}

// What the rewrite reads from the text and its mesh before writing.
struct TextMesh {
  uint32_t length = 0;
  uint32_t alignment = 0;
  std::array<float, 3> factors{};
  void* mesh = nullptr;
  void* container = nullptr;
  uint32_t capacity = 0;
};

// Runs inside the caller's fault guard and so allocates nothing; `text` must have room for
// kLongestText bytes.
bool read_text_mesh(const void* text_object, TextMesh& m, char* text) {
  m.length = field<uint32_t>(text_object, kTextLength);
  const uint32_t capacity = field<uint32_t>(text_object, kTextCapacity);
  // The first limit protects the caller's buffer; the second rejects a length that contradicts the
  // string's own capacity.
  if (m.length > kLongestText || m.length > capacity) return false;
  const void* characters = capacity < kInlineTextCapacity ? static_cast<const uint8_t*>(text_object) + kTextString
                                                          : pointer(text_object, kTextString);
  if (m.length) std::memcpy(text, characters, m.length);
  m.alignment = field<uint32_t>(text_object, kTextAlignment);
  m.factors = field<std::array<float, 3>>(text_object, kTextColourFactors);
  const auto get_mesh = reinterpret_cast<GetTriangleMesh>(font_mesh_export(MeshExport::TriangleMesh));
  m.mesh = get_mesh(text_object, 0);
  m.container = m.mesh ? pointer(m.mesh, kMeshContainer) : nullptr;
  if (!m.container) return false;
  m.capacity = field<uint32_t>(m.container, kContainerCapacity);
  return true;
}

// Needs the mesh locked. Parts a write does not flag are skipped, so the engine's own texture
// coordinates or colour stay in the vertex.
void write_quads(const TextMesh& m, const std::vector<QuadWrite>& writes) {
  const auto position = slot<SetPosition>(m.container, kSetPositionSlot);
  const auto colour = slot<SetColour>(m.container, kSetColourSlot);
  const auto texcoord = slot<SetTexcoord>(m.container, kSetTexcoordSlot);
  for (const QuadWrite& write : writes) {
    for (uint32_t corner = 0; corner < 4; ++corner) {
      const uint32_t vertex = write.first_vertex + corner;
      if (write.positions) position(m.container, vertex, write.x[corner], write.y[corner], 0.0f);
      if (write.texcoords) texcoord(m.container, vertex, 0, write.u[corner], write.v[corner]);
      if (write.colour) colour(m.container, vertex, write.argb);
    }
  }
}

bool request_native_rebuild(void* text_object) {
  return call_guarded([&] { set_byte(text_object, kTextRebuild, 1); });
}

}  // namespace

void clear_text_meshes() { g_meshes.clear(); }

// The engine's flag is read back after it may have been set, so the answer covers both the
// engine's own request and the one made here. A fault leaves it false.
bool text_needs_native_rebuild(void* text_object) {
  if (!text_object || !font_adapter_ready()) return false;
  const bool seen = g_meshes.count(text_object) != 0;
  bool rebuild = false;
  call_guarded([&] {
    // An empty text is not forced, as it has no quads to replace; it stays unseen and is asked
    // again once it has characters.
    if (!seen && field<uint32_t>(text_object, kTextLength) != 0) set_byte(text_object, kTextRebuild, 1);
    rebuild = field<uint8_t>(text_object, kTextRebuild) != 0;
  });
  return rebuild;
}

bool rewrite_text_mesh_glyphs(void* text_object, const GameFontSource& source, const FontAtlas& atlas,
                              uint32_t style, const WeaponRowText* runs) {
  // Everything that allocates happens outside the fault guards.
  std::string text(kLongestText, '\0');
  TextMesh m;
  bool readable = false;
  if (!call_guarded([&] { readable = read_text_mesh(text_object, m, text.data()); }) || !readable) return false;
  text.resize(m.length);
  // Capacity counts vertices, four to a quad: "AB C" needs 12. Without this check the setters
  // could be given indices past the container's end.
  if (m.capacity < 4 * quad_count(text)) return false;
  TextMeshInput input;
  input.text = text;
  input.alignment = m.alignment;
  input.style = style;
  input.cell_widths = &source.cell_widths;
  input.nominal_height = source.nominal_height;
  input.atlas = &atlas;
  input.runs = runs;
  input.colour_factors = m.factors;
  // The whole layout is finished before the lock, so a refused layout or a failed allocation
  // leaves the mesh untouched and unlocked.
  const std::optional<std::vector<QuadWrite>> writes = layout_text_mesh(input);
  if (!writes) return false;

  const auto lock = reinterpret_cast<MeshCall>(font_mesh_export(MeshExport::Lock));
  const auto unlock = reinterpret_cast<MeshCall>(font_mesh_export(MeshExport::Unlock));
  if (!call_guarded([&] { lock(m.mesh); })) return false;
  // The result is kept rather than returned at once, because the unlock below must run even after
  // a fault part way through the quads.
  const bool written = call_guarded([&] { write_quads(m, *writes); });
  const bool unlocked = call_guarded([&] {
    unlock(m.mesh);
    // These flags are set only once the unlock has come back, in the same guard, so a fault in the
    // unlock skips them and fails the rewrite.
    set_byte(m.mesh, kMeshDirty, 0);
    set_byte(m.mesh, kMeshUpload, 1);
  });
  return written && unlocked;
}

// True means the caller has nothing more to do, which includes texts left in their native font;
// only a failed rewrite answers false.
bool rewrite_font_mesh(void* text_object, bool rebuilt) {
  if (!text_object || !rebuilt || !font_adapter_ready()) return true;
  GameFontSource source;
  if (!inspect_game_font_source(text_object, source)) {
    // A font not replaced is never asked to rebuild again; a replaced one
    // that could not be read is tried on its next rebuild.
    if (!is_replaced_font_asset(source.asset_name)) g_meshes[text_object] = {};
    return true;
  }
  GameFontAtlas* atlas = ensure_game_font_atlas(source);
  TextMeshEntry& entry = g_meshes[text_object];
  // Recorded before the rewrite is tried, so a text whose rewrite fails already counts as seen and
  // is not forced to rebuild on each update.
  entry = {source.font, source.texture, 0, false};
  // Without an atlas the engine's mesh stays as it was built.
  if (!atlas) return true;
  float y = 0.0f;
  // If this read faults, y stays 0 and style 0 is chosen.
  call_guarded([&] { y = field<float>(text_object, kTextY); });
  const uint32_t style =
      (y == kStyleOneRows[0] || y == kStyleOneRows[1]) && std::strstr(source.asset_name, kMediumFont) ? 1 : 0;
  bool rewritten = false;
  const char* failure = "Font mesh rewrite failed; native rebuild requested";
  try {
    rewritten = rewrite_text_mesh_glyphs(text_object, source, atlas->font, style, nullptr);
  } catch (const std::exception&) {
    // Layout and buffers can throw; catching here keeps the exception from reaching the caller and
    // takes the same path as any other failure.
    failure = "Font adapter allocation failed; native rebuild requested";
  }
  // Some quads may already be overwritten at this point, so the engine has to build the mesh
  // again.
  if (!rewritten) {
    request_native_rebuild(text_object);
    if (first_font_failure()) log_message(LogLevel::Error, "%s", failure);
    return false;
  }
  entry.style = style;
  entry.rewritten = true;
  if (first_text_rewrite()) {
    log_message(LogLevel::Info,
                "TTF text active: font advances and kerning; native alignment, colors and fades; outlined atlas");
  }
  return true;
}

}  // namespace vorla::artwork
