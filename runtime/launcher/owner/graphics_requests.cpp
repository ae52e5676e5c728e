/*
 * Changes the graphics selection from the form's own rows and starts discovery for it. Both entry
 * points write the setting first, and only after a successful write do they update the selection
 * and stage it. Staging raises the serial, marks graphics as pending and clears the applied and
 * bound bits, so the binding to the game's dialog is redone later. A failed write leaves the
 * selection and its serial as they were and records a failure bit that withholds Play.
 */
#include "runtime/launcher/owner/graphics_requests.h"

#include <limits>

#include "runtime/core/log.h"
#include "runtime/core/settings.h"
#include "runtime/launcher/owner/launcher_owner.h"
#include "runtime/launcher/owner/launcher_snapshot.h"
#include "runtime/launcher/settings/ini_settings.h"
#include "runtime/launcher/owner/owner_texts.h"

namespace vorla::launcher {
namespace {

// A serial at this value cannot be raised without wrapping to 0 and repeating old numbers, so
// further changes are answered with kNotReady.
constexpr uint64_t kLastSerial = std::numeric_limits<uint64_t>::max();

bool save_gpu_preference(const std::wstring& preference) {
  return save_shared_setting(L"Renderer", L"GPU", preference.c_str());
}

// A saved selection asks for discovery anew: the game dialog must be bound
// again once its result is in.
void stage_selection(LauncherContext& context) {
  LauncherConfiguration& c = *context.configuration;
  // The save that led here succeeded, or a retry needed none, so an earlier graphics failure no
  // longer holds back Play.
  c.save_failures &= static_cast<uint8_t>(~kGraphicsRequestSaveFailed);
  ++c.selection.serial;
  // While this is set, the renderer apply and Play both wait, so neither can use the previous
  // discovery result for the new serial.
  c.graphics_pending = 1;
  c.pending_request_state &= static_cast<uint16_t>(~(kGameDialogBound | kRendererApplied));
  context.vulkan_selected = c.selection.api == 1 ? 1 : 0;
  c.snapshot_dirty = 1;
}

}  // namespace

bool save_launcher_choice(const wchar_t* key, const std::wstring& value) {
  if (!valid_saved_choice(value)) {
    log_message(LogLevel::Error, "Launcher choice save refused: key=%ls reason=invalid", key);
    return false;
  }
  return save_shared_setting(L"Launcher", key, value.c_str());
}

uint8_t apply_graphics_choice(LauncherContext& context, const startup::HostAction& action,
                              const startup::Snapshot& current) {
  LauncherConfiguration& c = *context.configuration;
  // The action carries only keys. They are looked up in the snapshot passed in, and the choice's
  // detail text supplies the value to save.
  const startup::SnapshotRow* row = startup::find_row(current, action.row_group, action.row_id);
  if (row == nullptr) return startup::kRowNotFound;
  const startup::SnapshotChoice* choice = startup::find_choice(*row, action.choice_key);
  if (choice == nullptr) return startup::kValueRefused;

  // One action changes one field of this copy. The live selection stays untouched until the write
  // has succeeded.
  GraphicsSelection changed = c.selection;
  if (action.row_id == kApiRow)
    changed.api = choice->detail == L"vulkan" ? 1 : 0;
  else if (action.row_id == kDisplayRow)
    changed.display_device_name = choice->detail;
  else
    changed.gpu_preference = choice->detail;
  // Picking the value already in use is accepted without a write, a new serial or another
  // discovery.
  if (changed == c.selection) return startup::kAccepted;
  if (c.selection.serial == kLastSerial) return startup::kNotReady;

  bool saved = true;
  // Since only one field can differ, the first difference found names the setting to write. A host
  // without a save_backend callback counts as saved.
  if (changed.api != c.selection.api) {
    const auto save_backend = owner_host_description().save_backend;
    if (save_backend != nullptr) saved = save_backend(changed.api);
  } else if (changed.display_device_name != c.selection.display_device_name) {
    saved = save_launcher_choice(L"DisplaySource", changed.display_device_name);
  } else {
    saved = save_gpu_preference(changed.gpu_preference);
  }
  if (!saved)
    return refuse_settings_persistence(context, owner_text(OwnerText::kCouldNotSaveGraphics),
                                       kGraphicsRequestSaveFailed);

  // The serial is raised in stage_selection alone: a change at serial 7 keeps 7 here and becomes 8
  // there.
  changed.serial = c.selection.serial;
  c.selection = std::move(changed);
  stage_selection(context);
  log_message(LogLevel::Info, "Launcher graphics request saved: serial=%llu backend=%u",
              static_cast<unsigned long long>(c.selection.serial), static_cast<unsigned>(c.selection.api));
  return startup::kAccepted;
}

// A failed write is recorded under the graphics request's own bit, so that a
// successful retry of the same action lets Play through again, and it stages
// nothing: discovery must not run for a selection that was not saved.
uint8_t apply_graphics_action(LauncherContext& context, const startup::HostAction& action) {
  LauncherConfiguration& c = *context.configuration;
  if (c.selection.serial == kLastSerial) return startup::kNotReady;
  if (action.row_id == kAutomaticGpuAction) {
    if (!save_gpu_preference(L"auto"))
      return refuse_settings_persistence(context, owner_text(OwnerText::kCouldNotSaveAutomaticGpu),
                                         kGraphicsRequestSaveFailed);
    c.selection.gpu_preference = L"auto";
  } else if (action.row_id == kFirstDisplayAction) {
    const std::wstring& first = c.os_displays.front().device_name;
    if (!save_launcher_choice(L"DisplaySource", first))
      return refuse_settings_persistence(context, owner_text(OwnerText::kCouldNotSaveDisplay), kGraphicsRequestSaveFailed);
    c.selection.display_device_name = first;
  }
  // A retry reaches this point without writing anything; the new serial alone makes discovery run
  // again for the same selection.
  stage_selection(context);
  if (action.row_id == kRetryGraphicsAction)
    log_message(LogLevel::Info, "Launcher graphics retry staged: serial=%llu backend=%u",
                static_cast<unsigned long long>(c.selection.serial), static_cast<unsigned>(c.selection.api));
  return startup::kAccepted;
}

}  // namespace vorla::launcher
