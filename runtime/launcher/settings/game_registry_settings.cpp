/*
 * Keeps a validated in-memory copy of a fixed table of DWORD options and moves it to and from one
 * registry subkey. Loading fills the cache, with the table default standing in for a value that is
 * absent or unacceptable. Single saves, presets and the full commit write the registry first and
 * change the cache only after success. Presets and the commit share one transaction, which
 * snapshots old values, writes, and undoes its writes on a failure. If that undo fails too, the
 * loaded flag is cleared and writes are refused until a load succeeds.
 */
#include "runtime/launcher/settings/game_registry_settings.h"

#include <windows.h>

#include <type_traits>

#include "runtime/core/log.h"
#include "runtime/launcher/settings/registry_key.h"

namespace vorla::launcher {
namespace {

// Ties the hand-written function type in the header to the real Windows prototype, so a mismatch
// stops the build.
static_assert(std::is_same_v<decltype(&RegSetValueExW), RegistryValueWriter>);
static_assert(std::is_same_v<HKEY, HKEY__*>);

// Largest old value a transaction can remember. A longer one makes the snapshot query fail, and
// the transaction stops before it has written a value.
constexpr DWORD kSnapshotBytes = 1024;

// Field indices of the table, by name.
enum Field : size_t {
  kTextureColorDepth = 1,
  kTextureResolution = 2,
  kTextureFiltering = 3,
  kCharacterShadows = 6,
  kDecals = 7,
  kProjectiles = 8,
  kMaterialVariations = 9,
  kPostProcessEffects = 10,
  kCubicEnvironmentMaps = 11,
  kFogging = 12,
  kFlares = 13,
  kMirrors = 14,
  kHighDetailRagdolls = 15,
  kHighDetailParticles = 16,
  kPixelShaderSkinning = 17,
  kSounds = 18,
  kEaxEffects = 19,
  kSoundChannels = 21,
};

RegistryResult fail(const char* operation, long status, uint8_t rollback_complete = 1) {
  log_message(LogLevel::Error, "MP2 native launcher settings failed: operation=%s status=%ld rollback_complete=%u",
              operation, status, static_cast<unsigned>(rollback_complete));
  return {static_cast<int32_t>(status), rollback_complete};
}

// A masked value's state before a transaction wrote it.
struct ValueSnapshot {
  // 0 means the value was absent, so undoing deletes it instead of writing data back.
  uint8_t existed = 0;
  DWORD type = 0;
  DWORD size = 0;
  BYTE data[kSnapshotBytes] = {};
};

}  // namespace

bool field_value_valid(const GameSettingsField& field, uint32_t value) {
  // Sample counts have a gap that a plain range could not express: 0 and 2 to 16 pass, 1 does not.
  if (field.kind == kFieldSampleCount) return value == 0 || (value >= 2 && value <= 16);
  return value >= field.minimum && value <= field.maximum;
}

FieldValues field_defaults() {
  FieldValues values{};
  for (const GameSettingsField& field : game_settings_fields()) values[field.index] = field.default_value;
  return values;
}

FieldMask all_fields_mask() {
  FieldMask mask;
  mask.fill(1);
  return mask;
}

FieldMask field_availability(const CapabilitySummary& capabilities) {
  FieldMask availability = all_fields_mask();
  // The low word holds major and minor version bytes, so 0x0101 is 1.1 and 0x0200 passes as well.
  // The high word is masked off because it carries a shader-type marker, not a version.
  availability[kPixelShaderSkinning] =
      capabilities.known != 0 && (capabilities.pixel_shader_version & 0xFFFF) >= 0x0101 ? 1 : 0;
  return availability;
}

uint8_t multisample_support(const CapabilitySummary& capabilities, bool exclusive_fullscreen,
                            uint32_t mode_bits_per_pixel, uint32_t samples) {
  // Zero samples need no device support, so this answer comes before the colour-depth test.
  if (samples == 0) return 2;
  if (samples < 2 || samples > 16 || mode_bits_per_pixel != 32) return 1;
  const MultisampleEntry& entry =
      capabilities.multisample[exclusive_fullscreen ? kFullscreenMultisample : kWindowedMultisample];
  // Bit n stands for n samples: 4 samples test 0x10. Set in both masks it gives 2, in listed alone
  // 1, and missing from listed 0.
  const uint32_t bit = 1u << samples;
  if ((entry.listed & bit) == 0) return 0;
  return (entry.supported & bit) != 0 ? 2 : 1;
}

GameRegistrySettings::GameRegistrySettings(HKEY__* root, const std::wstring& path, RegistryValueWriter writer)
    : root_(root),
      key_(path.empty() ? std::wstring() : path + L"\\Advanced Settings..."),
      writer_(writer),
      values_(field_defaults()) {}

RegistryResult GameRegistrySettings::load_game_video_settings() {
  if (!root_ || key_.empty()) return fail("load-input", ERROR_INVALID_PARAMETER);
  RegistryKey key;
  const LSTATUS opened = key.open(root_, key_, KEY_QUERY_VALUE);
  // A missing key is not an error: the defaults are the answer and the load counts as successful.
  if (opened == ERROR_FILE_NOT_FOUND || opened == ERROR_PATH_NOT_FOUND) {
    values_ = field_defaults();
    loaded_ = 1;
    return {};
  }
  if (opened != ERROR_SUCCESS) return fail("open-read", opened);

  // Collected in a local table so that a read error halfway leaves the previous cache untouched.
  FieldValues read = field_defaults();
  uint32_t fallback_fields = 0;
  for (const GameSettingsField& field : game_settings_fields()) {
    DWORD type = 0;
    DWORD value = 0;
    DWORD size = sizeof value;
    const LSTATUS status =
        RegQueryValueExW(key.get(), field.value_name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    // ERROR_MORE_DATA means the stored value is larger than a DWORD. Like a missing value it only
    // costs that field its default, whereas other errors fail the whole load.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && status != ERROR_MORE_DATA)
      return fail("read-value", status);
    if (status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value && field_value_valid(field, value)) {
      read[field.index] = value;
    } else {
      ++fallback_fields;
    }
  }
  values_ = read;
  loaded_ = 1;
  log_message(LogLevel::Debug, "MP2 native launcher settings loaded: fields=%u fallback_fields=%u",
              static_cast<unsigned>(kGameSettingsFieldCount), fallback_fields);
  return {};
}

RegistryResult GameRegistrySettings::save_game_setting_value(uint32_t index, uint32_t value) {
  // The index test must stand before the table access; the short circuit keeps an out-of-range
  // index from reading past the table.
  if (!root_ || key_.empty() || !writer_ || index >= kGameSettingsFieldCount ||
      !field_value_valid(game_settings_fields()[index], value))
    return fail("change-input", ERROR_INVALID_PARAMETER);
  if (!loaded_) return fail("change-reload-required", kReloadRequired, 0);
  RegistryKey key;
  const LSTATUS opened = key.create(root_, key_, KEY_SET_VALUE);
  if (opened != ERROR_SUCCESS) return fail("open-write", opened);
  const GameSettingsField& field = game_settings_fields()[index];
  const DWORD data = value;
  const LSTATUS written =
      writer_(key.get(), field.value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
  if (written != ERROR_SUCCESS) return fail("write-field", written);
  values_[index] = value;
  log_message(LogLevel::Debug, "MP2 native launcher setting saved: control=%d value=%lu",
              static_cast<int>(field.control), static_cast<unsigned long>(value));
  return {};
}

// Works in phases: validate the masked values, snapshot the old ones, write, and undo on the first
// failed write. An error in the first two phases returns before a value has been written.
RegistryResult GameRegistrySettings::game_settings_registry_transaction(const FieldValues& values,
                                                                        const FieldMask& mask) {
  if (!root_ || key_.empty() || !writer_) return fail("transaction-input", ERROR_INVALID_PARAMETER);
  if (!loaded_) return fail("transaction-reload-required", kReloadRequired, 0);
  const auto fields = game_settings_fields();
  for (size_t i = 0; i < kGameSettingsFieldCount; ++i)
    if (mask[i] && !field_value_valid(fields[i], values[i])) return fail("transaction-value", ERROR_INVALID_PARAMETER);

  RegistryKey key;
  const LSTATUS opened = key.create(root_, key_, KEY_QUERY_VALUE | KEY_SET_VALUE);
  if (opened != ERROR_SUCCESS) return fail("transaction-open", opened);

  // Snapshots are packed, and slot n belongs to field order[n]. With only fields 2 and 6 masked,
  // slot 0 holds field 2 and slot 1 holds field 6.
  std::array<ValueSnapshot, kGameSettingsFieldCount> snapshots;
  std::array<size_t, kGameSettingsFieldCount> order{};  // the masked fields in table order
  size_t count = 0;
  for (size_t i = 0; i < kGameSettingsFieldCount; ++i) {
    if (!mask[i]) continue;
    ValueSnapshot& snapshot = snapshots[count];
    snapshot.size = kSnapshotBytes;
    const LSTATUS status =
        RegQueryValueExW(key.get(), fields[i].value_name, nullptr, &snapshot.type, snapshot.data, &snapshot.size);
    if (status == ERROR_FILE_NOT_FOUND) {
      snapshot.existed = 0;
    } else if (status == ERROR_SUCCESS) {
      snapshot.existed = 1;
    } else {
      return fail("transaction-snapshot", status);
    }
    order[count++] = i;
  }

  for (size_t n = 0; n < count; ++n) {
    const GameSettingsField& field = fields[order[n]];
    const DWORD data = values[order[n]];
    const LSTATUS written =
        writer_(key.get(), field.value_name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (written == ERROR_SUCCESS) continue;

    // Back to where the registry was, the failed field included, newest first.
    bool restored = true;
    // The test comes before the decrement, so a failure at n = 2 visits 2, 1, 0 and ends without
    // wrapping. A failed restore does not stop the loop; the remaining values are still put back.
    for (size_t k = n + 1; k-- > 0;) {
      const ValueSnapshot& snapshot = snapshots[k];
      const wchar_t* name = fields[order[k]].value_name;
      LSTATUS status;
      if (snapshot.existed) {
        status = writer_(key.get(), name, 0, snapshot.type, snapshot.data, snapshot.size);
      } else {
        status = RegDeleteValueW(key.get(), name);
        // A value that was absent before and is absent now counts as restored, as when the failed
        // write never created it.
        if (status == ERROR_FILE_NOT_FOUND) status = ERROR_SUCCESS;
      }
      if (status != ERROR_SUCCESS) restored = false;
    }
    // The cache may no longer match the registry, so later writes get kReloadRequired until a load
    // succeeds.
    if (!restored) loaded_ = 0;
    return fail("transaction-write", written, restored ? 1 : 0);
  }
  values_ = values;
  return {};
}

// Builds the new values on top of the cache and masks only the fields a preset governs; the others
// are neither changed nor written. Switches that consult availability are written as 0 when
// unavailable, not skipped.
RegistryResult GameRegistrySettings::apply_game_preset(uint32_t preset, const FieldMask& availability) {
  if (preset < kPresetLow || preset > kPresetHigh) return fail("preset-input", ERROR_INVALID_PARAMETER);
  const uint32_t level = preset - kPresetLow;
  FieldValues values = values_;
  FieldMask mask{};
  const auto set = [&](size_t field, uint32_t value) {
    values[field] = value;
    mask[field] = 1;
  };
  // These fields take the level itself: 0 for Low, 1 for Medium, 2 for High. Filtering, set next,
  // stops at 1 even for High.
  for (size_t field : {kTextureColorDepth, kTextureResolution, kSoundChannels, kCharacterShadows, kDecals,
                       kProjectiles, kMaterialVariations})
    set(field, level);
  set(kTextureFiltering, level == 0 ? 0 : 1);
  set(kPostProcessEffects, 1);
  set(kSounds, availability[kSounds]);
  set(kFogging, availability[kFogging]);
  // On from Medium upward, while the group after it needs High. Medium with everything available
  // turns these four on and the next three off.
  for (size_t field : {kEaxEffects, kFlares, kHighDetailRagdolls, kCubicEnvironmentMaps})
    set(field, level >= 1 && availability[field] ? 1 : 0);
  for (size_t field : {kMirrors, kHighDetailParticles, kPixelShaderSkinning})
    set(field, level == 2 && availability[field] ? 1 : 0);
  return game_settings_registry_transaction(values, mask);
}

RegistryResult GameRegistrySettings::commit_game_settings() {
  // Writes defaults that were never stored as well, so after success the registry holds a complete
  // set equal to the cache.
  return game_settings_registry_transaction(values_, all_fields_mask());
}

}  // namespace vorla::launcher
