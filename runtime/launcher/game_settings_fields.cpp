/*
 * Holds two constant tables of equal length, the game's option fields and their Russian labels,
 * and hands each out as a fixed-size view. A position means the same option in both, so a caller
 * can find a field and use its index to get the Russian text. Nothing is built at run time, and
 * the field table's order and ranges are checked while compiling.
 */
#include "runtime/launcher/game_settings_fields.h"

namespace vorla::launcher {
namespace {

// Each row gives index, control, label, registry value name, default, minimum, maximum and kind.
// The range does not say everything: antialiasing runs from 0 to 16, but 1 is ruled out only by
// its kind.
constexpr std::array<GameSettingsField, kGameSettingsFieldCount> kFields{{
    {0, 1020, L"Antialiasing", L"Antialiasing", 0, 0, 16, kFieldSampleCount},
    {1, 1003, L"Texture color depth", L"TextureColorDepth", 1, 0, 2, kFieldThreeLevels},
    {2, 1022, L"Texture resolution", L"TextureResolution", 1, 0, 2, kFieldThreeLevels},
    {3, 1023, L"Texture filtering", L"TextureFiltering", 1, 0, 2, kFieldThreeLevels},
    {4, 1083, L"Triple buffering", L"TripleScreenBuffers", 0, 0, 1, kFieldOnOff},
    {5, 1079, L"Task switching", L"AllowTaskSwitching", 0, 0, 1, kFieldOnOff},
    {6, 1025, L"Character shadows", L"CharacterShadows", 1, 0, 2, kFieldThreeLevels},
    {7, 1026, L"Decal limit", L"Decals", 1, 0, 2, kFieldThreeLevels},
    {8, 1027, L"Projectile limit", L"Projectiles", 1, 0, 2, kFieldThreeLevels},
    {9, 1029, L"Material variations", L"MaterialVariations", 1, 0, 2, kFieldThreeLevels},
    {10, 1085, L"Post-process effects", L"PostProcessEffects", 1, 0, 2, kFieldThreeLevels},
    {11, 1087, L"Cubic environment maps", L"CubicEnvironmentMaps", 1, 0, 1, kFieldOnOff},
    {12, 1016, L"Fog", L"Fogging", 1, 0, 1, kFieldOnOff},
    {13, 1074, L"Flares", L"Flares", 1, 0, 1, kFieldOnOff},
    {14, 1075, L"Mirrors", L"Mirrors", 1, 0, 1, kFieldOnOff},
    {15, 1076, L"High detail ragdolls", L"HighDetailRagdolls", 1, 0, 1, kFieldOnOff},
    {16, 1080, L"High detail particles", L"HighDetailParticles", 1, 0, 1, kFieldOnOff},
    {17, 1086, L"Pixel shader skinning", L"PixelShaderSkinning", 1, 0, 1, kFieldOnOff},
    {18, 1082, L"Sound", L"Sounds", 1, 0, 1, kFieldOnOff},
    {19, 1081, L"EAX environmental effects", L"EAXEffects", 1, 0, 1, kFieldOnOff},
    {20, 1084, L"Multi-channel audio", L"MultiChannelAudio", 0, 0, 1, kFieldOnOff},
    {21, 1013, L"Sound channels", L"SoundChannels", 1, 0, 2, kFieldThreeLevels},
}};

// Paired with kFields by position alone, so a row added or moved there needs the same change here.
// With too few entries the array still compiles and ends in null pointers.
constexpr std::array<const wchar_t*, kGameSettingsFieldCount> kRussianLabels{
    L"Сглаживание",
    L"Глубина цвета текстур",
    L"Разрешение текстур",
    L"Фильтрация текстур",
    L"Тройная буферизация",
    L"Переключение между окнами",
    L"Тени персонажей",
    L"Количество следов",
    L"Количество снарядов",
    L"Варианты материалов",
    L"Постобработка",
    L"Кубические карты окружения",
    L"Туман",
    L"Блики",
    L"Зеркала",
    L"Детализированные тела",
    L"Детализированные частицы",
    L"Скиннинг пиксельными шейдерами",
    L"Звук",
    L"Эффекты окружения EAX",
    L"Многоканальный звук",
    L"Звуковые каналы",
};

constexpr bool fields_in_order() {
  for (size_t i = 0; i < kFields.size(); ++i) {
    const GameSettingsField& field = kFields[i];
    // The first row passes with index 0 and 0 <= 0 <= 16; a default outside its range or a row out
    // of place stops the build.
    if (field.index != i || field.minimum > field.default_value || field.default_value > field.maximum)
      return false;
  }
  return true;
}
static_assert(fields_in_order());

}  // namespace

std::span<const GameSettingsField, kGameSettingsFieldCount> game_settings_fields() { return kFields; }

std::span<const wchar_t* const, kGameSettingsFieldCount> game_settings_russian_labels() {
  return kRussianLabels;
}

}  // namespace vorla::launcher
