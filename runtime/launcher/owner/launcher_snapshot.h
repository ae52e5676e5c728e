#pragma once
// The settings form the owner hands to the settings window: one immutable
// snapshot built from the configuration, the last discovery result and the
// settings backend's rows; the request the backend receives with every
// call; and the checks a discovery result passes before the owner takes it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/launcher/launcher_context.h"
#include "runtime/launcher/settings/display_settings.h"
#include "runtime/launcher/startup/settings_backend.h"
#include "runtime/launcher/startup/settings_snapshot.h"

namespace vorla::launcher {

// Keys of the rows the owner makes itself (group 0); a backend may not
// produce them. The backend's Resolution row (kResolutionRow) is looked at.
inline constexpr uint32_t kApiRow = 1;
inline constexpr uint32_t kGpuRow = 2;
inline constexpr uint32_t kDisplayRow = 3;
inline constexpr uint32_t kLanguageRow = 6;
inline constexpr uint32_t kAutomaticGpuAction = 0x1001;
inline constexpr uint32_t kFirstDisplayAction = 0x1002;
inline constexpr uint32_t kRetryGraphicsAction = 0x1003;

// A new snapshot answering `answered_serial` with `last_result`; empty when
// the backend produced a reserved row or the snapshot fails its own checks
// (both logged). Every call takes the next revision, also a failed one.
std::shared_ptr<startup::Snapshot> build_launcher_snapshot(LauncherContext& context, uint64_t answered_serial,
                                                          uint8_t last_result);

void add_choice_row(startup::Snapshot& snapshot, uint32_t id, const std::wstring& label,
                    std::vector<startup::SnapshotChoice> choices, const std::wstring& selected_value,
                    bool require_enabled);
void add_action_row(startup::Snapshot& snapshot, uint8_t group, uint32_t id, const std::wstring& label);

// Appends the backend's rows and says why Play waits, on a snapshot whose
// renderer statuses are filled; false (logged) when a row is reserved.
bool project_backend_settings(LauncherContext& context, startup::Snapshot& snapshot);

// The Rendering GPU row goes directly after Resolution when it stood before it.
void move_gpu_row_after_resolution(std::vector<startup::SnapshotRow>& rows);

startup::SettingsDescribeRequest build_describe_request(const LauncherContext& context);

// Which window a mirrored control belongs to.
enum class ControlOwner : uint8_t {
  kGameDialog,       // the game's launcher dialog or its original settings dialog
  kEmbeddedDialog,   // the runtime's own settings dialog
  kHiddenApi,        // the launcher's hidden choices
  kHiddenGpu,
  kHiddenResolution,
};

// A page row as the mirror keys it: by its action when it has no control.
struct MirroredControl {
  uint32_t control = 0;  // 0: none
  ControlOwner owner = ControlOwner::kGameDialog;
  uint32_t action = 0;
};

struct RowKey {
  uint8_t group = 0;
  uint32_t id = 0;
  bool operator==(const RowKey&) const = default;
};

RowKey native_control_key(const MirroredControl& row, uint32_t page, uint32_t index);

// Device names compare without regard to case, as the system does.
bool display_names_equal(std::wstring_view a, std::wstring_view b);

bool text_is_valid(std::wstring_view text, size_t max_length, bool empty_allowed);
bool validate_display_mode(const DisplayModeRecord& mode, bool zero_allowed);
bool validate_graphics_status(const GraphicsStatusRecord& record);

}  // namespace vorla::launcher
