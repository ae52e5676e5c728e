/*
 * Turns the engine's weapon icons and count texts into two composed text rows, once per group
 * until the rows are cleared. layout_weapon_rows has collect_weapon_rows walk the group's nodes
 * into g_rows, then prepare_row reads the digits, converts the names and builds each row's mesh. A
 * row becomes active only when all of that succeeds, and active_weapon_row_of_sprite reports only
 * active rows. Engine memory is read inside call_guarded, because nodes can vanish during a read.
 */
#include "runtime/artwork/hud/hud_weapon_rows.h"

#include <cmath>
#include <cstring>
#include <exception>
#include <string>
#include <string_view>

#include "runtime/artwork/fonts/weapon_row_text.h"
#include "runtime/artwork/hud/hud_hooks.h"
#include "runtime/artwork/hud/hud_objects.h"
#include "runtime/artwork/hud/hud_weapon_counts.h"
#include "runtime/core/hooks/fault_guard.h"
#include "runtime/core/log.h"
#include "runtime/launcher/language/interface_language.h"

namespace vorla::artwork {

namespace {

using namespace hud_objects;

constexpr uint32_t kTextX = 400, kTextY = 404, kTextSizeX = 408, kTextSizeY = 412, kTextAlignment = 348;
// The character field shares offset 372 with kNodeAlpha, so a node's class must be known before
// either is read.
constexpr uint32_t kTextChars = 372, kTextLength = 388, kTextCapacity = 392;
// A text with a capacity below this keeps its characters inside the object; otherwise the same
// field holds a pointer to them.
constexpr uint32_t kInlineChars = 16;
constexpr uint32_t kSpriteX = 416, kSpriteY = 420, kSpriteWidth = 348, kSpriteHeight = 352, kSpriteKind = 376;
constexpr uint32_t kSpriteTexcoords = 380;
constexpr uint32_t kRecordHolder = 4, kHolderTexture = 48;
constexpr uint32_t kIconKind = 6;
constexpr char kIconAsset[] = "HUD: Active weapons";
constexpr std::array<float, 2> kRowTextY{438.5f, 459.5f};
constexpr std::array<float, 2> kIconY{450.5f, 470.5f};
constexpr size_t kNameBytes = 192;
constexpr uint32_t kRussian = 1;

HudFrameRows g_rows;
// Bits 0 and 1 mark the row-active messages, 2 and 3 the crossfade, 4 and 5 the name-only rows;
// the lower bit of each pair is row 0.
uint32_t g_log_bits = 0;
// The converted names of the frame; the row build reads them.
std::array<std::array<char, kNameBytes>, kWeaponRowCount> g_names{};

// A second node for an occupied slot means the layout is ambiguous, and the false answer fails the
// whole collection.
bool take(void*& slot, const void* node) {
  if (slot) return false;
  slot = const_cast<void*>(node);
  return true;
}

// One node of the group; false fails the collection.
bool collect_node(const void* node, HudFrameRows& rows) {
  const HudEngineIdentities& engine = hud_engine_identities();
  const uint32_t node_class = word(node, 0);
  if (node_class == engine.text_class) {
    // Count texts are known by exact position and alignment alone. Hidden ones are taken too,
    // since prepare_row handles visibility itself.
    const float x = field<float>(node, kTextX);
    const float y = field<float>(node, kTextY);
    const uint32_t alignment = word(node, kTextAlignment);
    if (x == 588.0f && y == 438.5f && alignment == 5) return take(rows.rows[0].label, node);
    if (x == 604.0f && y == 438.5f && alignment == 1) return take(rows.rows[0].second, node);
    if (x == 588.0f && y == 459.5f && alignment == 5) return take(rows.rows[1].label, node);
    return true;
  }
  if (node_class != engine.sprite_class || !visible(node)) return true;
  const float width = field<float>(node, kSpriteWidth);
  if (std::fabs(field<float>(node, kSpriteX) - 605.0f) > 0.51f || field<float>(node, kSpriteHeight) != 24.0f ||
      (width != 96.0f && width != 192.0f) || word(node, kSpriteKind) != kIconKind)
    return true;
  const float y = field<float>(node, kSpriteY);
  // The row centres are 20 units apart, so windows of 0.51 cannot overlap and a sprite fits at
  // most one row.
  const int row_index = std::fabs(y - kIconY[0]) < 0.51f ? 0 : std::fabs(y - kIconY[1]) < 0.51f ? 1 : -1;
  const float alpha = field<float>(node, kNodeAlpha);
  // Written as a negation so that a NaN alpha is skipped as well.
  if (row_index < 0 || !(alpha > 0.0f)) return true;
  char name[kHudAssetNameChars];
  const void* record = hud_asset_name(node, name);
  if (!record || std::string_view(name) != kIconAsset) return true;
  std::array<float, 8> texcoords{};
  std::memcpy(texcoords.data(), static_cast<const uint8_t*>(node) + kSpriteTexcoords, sizeof texcoords);
  const WeaponRow* weapon = weapon_row_of_sprite(texcoords);
  if (!weapon) return true;
  WeaponRowRecord& row = rows.rows[static_cast<size_t>(row_index)];
  // The entry array has one slot per weapon; one more matching icon refuses the collection instead
  // of writing past the end.
  if (row.count == kWeaponRowCount) return false;
  const void* holder = pointer(record, kRecordHolder);
  auto* texture = holder ? static_cast<IDirect3DTexture8*>(pointer(holder, kHolderTexture)) : nullptr;
  // The node and texture pointers are borrowed, with no reference added. A null texture is stored
  // as it is and makes prepare_row give up the row.
  row.entries[row.count++] = {const_cast<void*>(node), weapon, texture, alpha};
  return true;
}

// The name of a weapon in the game's code page; false when it cannot be
// written there exactly.
bool convert_name(const WeaponRow& weapon, std::array<char, kNameBytes>& bytes, std::string_view& name) {
  const std::u16string_view wide = launcher::game_text_language() == kRussian ? weapon.russian : weapon.english;
  BOOL defaulted = FALSE;
  // Best-fit mapping is off, so a character missing from the code page sets the defaulted flag
  // instead of turning into a look-alike. The length excludes any terminator, because the source
  // size is passed explicitly.
  const int length = WideCharToMultiByte(launcher::game_text_codepage(), WC_NO_BEST_FIT_CHARS,
                                         reinterpret_cast<const wchar_t*>(wide.data()), static_cast<int>(wide.size()),
                                         bytes.data(), static_cast<int>(bytes.size()), nullptr, &defaulted);
  if (length <= 0 || defaulted) return false;
  name = std::string_view(bytes.data(), static_cast<size_t>(length));
  return true;
}

void log_row_once(uint32_t bit, auto&&... arguments) {
  if (g_log_bits & bit) return;
  g_log_bits |= bit;
  log_message(LogLevel::Info, arguments...);
}

// Each early return leaves the row inactive. Row 0 needs both count texts, row 1 only its label.
void prepare_row(uint32_t k) {
  WeaponRowRecord& row = g_rows.rows[k];
  if (row.count == 0 || !row.label || (k == 0 && !row.second)) return;
  char first[16] = {};
  char second[16] = {};
  if (!read_text_digits(row.label, first) || (k == 0 && !read_text_digits(row.second, second))) return;
  bool label_visible = false;
  bool second_visible = false;
  if (!call_guarded([&] {
        label_visible = visible(row.label);
        second_visible = k == 0 && visible(row.second);
      }))
    return;
  // A hidden count is emptied, so it drops out of the composed text although its digits were read.
  if (!label_visible) first[0] = '\0';
  if (!second_visible) second[0] = '\0';
  row.counter_hidden = label_visible ? 0 : 1;
  const HudEngineIdentities& engine = hud_engine_identities();
  if (row.counter_hidden && !engine.label_function) return;

  std::array<WeaponRowItem, kWeaponRowCount> items{};
  for (WeaponRowItem& item : items) item = {{}, 0xFFFFFF, 255.0f};
  for (uint32_t i = 0; i < row.count; ++i) {
    const WeaponRowEntry& entry = row.entries[i];
    uint32_t colour = 0;
    // weapon_row_of_sprite returns pointers into kWeaponRows, which is what makes this subtraction
    // a valid index.
    const auto index = static_cast<uint32_t>(entry.row - kWeaponRows.data());
    if (!entry.texture || !inspect_weapon_text_source(entry.texture, index, colour)) return;
    std::string_view name;
    // The view points into g_names, whose slots the next prepare_row call writes again, so items
    // must not be used beyond this call.
    if (!convert_name(*entry.row, g_names[i], name)) return;
    items[i] = {name, colour, entry.alpha};
  }
  std::string composed;
  if (!compose_weapon_count_text(items[0].text, first, second, k == 1, composed)) return;
  // Removes the first name again and keeps only the counts: a name followed by " 05 / 120" leaves
  // " 05 / 120".
  const std::string count_text = composed.substr(items[0].text.size());

  float size_x = 0.0f;
  float size_y = 0.0f;
  if (!call_guarded([&] {
        size_x = field<float>(row.label, kTextSizeX);
        size_y = field<float>(row.label, kTextSizeY);
      }) ||
      !std::isfinite(size_x) || !std::isfinite(size_y) || !(size_x > 0.0f) || !(size_y > 0.0f))
    return;
  const HudCanvas& canvas = current_hud_canvas();
  // The right edge lies 20 HUD units inside the canvas: a right side of 640 at scale 1 gives 620.
  const float x = canvas.right - 20.0f * canvas.scale_x;
  const float y = map_hud_y(canvas, kRowTextY[k]);
  row.active = build_weapon_row_mesh(row.label, items.data(), row.count, count_text, x, y, size_x * canvas.scale_x,
                                     size_y * canvas.scale_y, engine.text_update)
                   ? 1
                   : 0;
  if (!row.active) return;
  if (count_text.empty())
    log_row_once(16u << k, "Weapon name-only row active: row=%u labels=%u counter_enabled=%u native_counts_hidden=1",
                 k, row.count, row.counter_hidden ? 0u : 1u);
  if (row.count > 1)
    log_row_once(4u << k, "Weapon label crossfade active: row=%u labels=%u native_alpha=1 shared_ammo=1", k,
                 row.count);
  log_row_once(1u << k,
               "Weapon text row active: row=%u language=%s right=%.1f safe_canvas=1 live_native_counters=1 "
               "old_sprite_hidden=1",
               k, launcher::game_text_language() == kRussian ? "ru" : "en", 620.0);
}

}  // namespace

bool read_text_digits(const void* text, char (&digits)[16]) {
  digits[0] = '\0';
  bool read = false;
  if (!call_guarded([&] {
        const uint32_t length = word(text, kTextLength);
        const uint32_t capacity = word(text, kTextCapacity);
        // At most 15 characters are accepted, which leaves room for the terminator;
        // is_decimal_digits later lowers the limit to 10.
        if (length >= sizeof digits || capacity < length) return;
        const auto* inline_chars = static_cast<const uint8_t*>(text) + kTextChars;
        const void* chars = capacity < kInlineChars ? inline_chars : fixes::game_pointer(word(text, kTextChars));
        if (!chars) return;
        std::memcpy(digits, chars, length);
        digits[length] = '\0';
        read = true;
      }) ||
      !read) {
    // A fault can strike in the middle of the copy, so partial digits are erased.
    digits[0] = '\0';
    return false;
  }
  return is_decimal_digits(digits, true);
}

bool collect_weapon_rows(uint32_t group, HudFrameRows& rows) {
  bool refused = false;
  bool walked = false;
  if (!call_guarded([&] {
        // walk_group also answers true when the visitor stops it, so the separate flag is needed
        // to tell a refusal from a finished walk. On failure the rows may be partly filled, and
        // the caller has to discard them.
        walked = walk_group(group, [&](const void* node) {
          refused = !collect_node(node, rows);
          return !refused;
        });
      }))
    return false;
  return walked && !refused;
}

void layout_weapon_rows(void* object) {
  if (!hud_camera_kind(object, false, false)) return;
  uint32_t group = 0;
  if (!call_guarded([&] { group = word(object, kNodeOwner); })) return;
  // A failed collection also counts as built, so the same group is not walked again for each
  // further object; a different group replaces the record.
  if (g_rows.built && g_rows.group == group) return;
  g_rows = {};
  g_rows.group = group;
  g_rows.built = true;
  if (!collect_weapon_rows(group, g_rows)) {
    // Nothing of a failed collection is kept.
    g_rows.rows = {};
    return;
  }
  try {
    // An exception ends the loop, but a row already made active stays active.
    for (uint32_t k = 0; k < g_rows.rows.size(); ++k) prepare_row(k);
  } catch (const std::exception&) {
    log_message(LogLevel::Error, "Weapon HUD preparation failed; incomplete rows retain native presentation");
  }
}

HudFrameRows& current_weapon_rows() { return g_rows; }

WeaponRowRecord* active_weapon_row_of_sprite(const void* sprite) {
  // Only addresses are compared; the sprite is never read, so this needs no fault guard.
  for (WeaponRowRecord& row : g_rows.rows) {
    if (!row.active) continue;
    for (uint32_t i = 0; i < row.count; ++i)
      if (row.entries[i].sprite == sprite) return &row;
  }
  return nullptr;
}

// Forgets the borrowed engine pointers without releasing anything, and lets the next HUD object
// trigger a new build.
void clear_weapon_rows() { g_rows = {}; }
void reset_weapon_row_logs() { g_log_bits = 0; }

}  // namespace vorla::artwork
