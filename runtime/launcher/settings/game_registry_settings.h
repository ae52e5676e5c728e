#pragma once
// The game's own 22 options in its registry key: a cached copy validated
// against the field table, single writes, transactions that restore every
// value they touched when a write fails, and the Low, Medium and High
// presets. Used on the launcher's owner thread only.

#include <array>
#include <cstdint>
#include <string>

#include "runtime/launcher/game_settings_fields.h"
#include "runtime/launcher/launcher_configuration.h"

struct HKEY__;

namespace vorla::launcher {

// The parameter list of RegSetValueExW.
using RegistryValueWriter = long(__stdcall*)(HKEY__* key, const wchar_t* name, unsigned long reserved,
                                             unsigned long type, const unsigned char* data, unsigned long size);

using FieldValues = std::array<uint32_t, kGameSettingsFieldCount>;
using FieldMask = std::array<uint8_t, kGameSettingsFieldCount>;

struct RegistryResult {
  int32_t status = 0;  // a Win32 error code, 0 for success
  uint8_t rollback_complete = 1;  // 0: the registry may be partly written
};

inline constexpr int32_t kReloadRequired = 5023;

// Presets, as the launcher numbers them.
inline constexpr uint32_t kPresetLow = 5;
inline constexpr uint32_t kPresetMedium = 6;
inline constexpr uint32_t kPresetHigh = 7;

bool field_value_valid(const GameSettingsField& field, uint32_t value);
FieldValues field_defaults();
FieldMask all_fields_mask();

// Every field is available except PixelShaderSkinning, which needs pixel
// shader 1.1 of a known device.
FieldMask field_availability(const CapabilitySummary& capabilities);

// Whether the selected renderer can draw `samples` samples: 0 not listed,
// 1 listed but not supported (or not a multisample count, or a mode other
// than 32 bits), 2 supported. Exclusive full-screen presentation reads the
// first multisample entry, borderless the second.
uint8_t multisample_support(const CapabilitySummary& capabilities, bool exclusive_fullscreen,
                            uint32_t mode_bits_per_pixel, uint32_t samples);

class GameRegistrySettings {
 public:
  // `path` is the game's key below `root`; the store works on its
  // "Advanced Settings..." subkey.
  GameRegistrySettings(HKEY__* root, const std::wstring& path, RegistryValueWriter writer);

  RegistryResult load_game_video_settings();
  RegistryResult save_game_setting_value(uint32_t index, uint32_t value);
  // Writes the masked fields of `values`; on success the cache becomes
  // `values` (the callers pass the cache with their changes).
  RegistryResult game_settings_registry_transaction(const FieldValues& values, const FieldMask& mask);
  RegistryResult apply_game_preset(uint32_t preset, const FieldMask& availability);
  RegistryResult commit_game_settings();

  const FieldValues& values() const { return values_; }
  bool loaded() const { return loaded_ != 0; }
  const std::wstring& key() const { return key_; }

 private:
  HKEY__* root_;
  std::wstring key_;
  RegistryValueWriter writer_;
  FieldValues values_;
  uint8_t loaded_ = 1;
};

}  // namespace vorla::launcher
