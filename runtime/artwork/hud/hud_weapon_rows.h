#pragma once
// The HUD weapon rows as live text: once a frame, on the first HUD object
// the engine processes, the two weapon rows of the HUD group (icon sprites
// cut from the weapon-name texture and right-aligned counts) are found and
// each is rebuilt as one line of text in the label's mesh; the hooks then
// keep the game's own icons and counts of an active row from drawing for
// the rest of the frame. Game thread only.

#include <windows.h>

#include <d3d8.h>

#include <array>
#include <cstdint>

#include "runtime/artwork/fonts/weapon_rows.h"

namespace vorla::artwork {

struct WeaponRowEntry {
  void* sprite = nullptr;
  const WeaponRow* row = nullptr;
  IDirect3DTexture8* texture = nullptr;
  float alpha = 0.0f;
};

struct WeaponRowRecord {
  std::array<WeaponRowEntry, kWeaponRowCount> entries{};
  uint32_t count = 0;
  void* label = nullptr;   // the row's right-aligned count
  void* second = nullptr;  // row 0's reserve count
  uint8_t active = 0;
  uint8_t counter_hidden = 0;
  uint8_t marked = 0;      // the label function ran this frame
};

struct HudFrameRows {
  uint32_t group = 0;
  std::array<WeaponRowRecord, 2> rows{};
  bool built = false;
};

// From both hooks, for every object: builds the frame's rows on the first
// HUD object of a group.
void layout_weapon_rows(void* object);
// The rows of the group; false when the group cannot be walked or holds a
// row's text twice.
bool collect_weapon_rows(uint32_t group, HudFrameRows& rows);
// A count text's digits (1 to 10, or none); false otherwise or on a fault.
bool read_text_digits(const void* text, char (&digits)[16]);

HudFrameRows& current_weapon_rows();
// The active row showing this icon sprite, or null.
WeaponRowRecord* active_weapon_row_of_sprite(const void* sprite);
// At every Present and at the HUD reset.
void clear_weapon_rows();
void reset_weapon_row_logs();

}  // namespace vorla::artwork
